"""The release's container image: an OCI image layout archive.

    scripts/oci-image BINARIES OUTPUT   (which runs this with python3)

BINARIES is the folder holding the static release binaries
quorvane-VERSION-linux-{amd64,arm64,armhf} (VERSION from CMakeLists.txt);
OUTPUT is the archive to write, quorvane-VERSION-oci.tar in the release.
One index names three images, linux/amd64, linux/arm64 and linux/arm/v7, each
of one layer holding only /quorvane, that platform's binary: nothing else is
needed, not even /etc/hosts, which every container engine mounts itself
(with /etc/resolv.conf) and whose absence the static binary treats as an
empty one.

The same binaries and commit make the same bytes: every time stamp is
SOURCE_DATE_EPOCH, or else the commit's time; entries are sorted, owned by
0:0 without names, modes fixed, layers compressed without name or time (as
gzip -n), JSON written with sorted keys. Written here rather than with umoci
or buildah: umoci keeps one image per tag and writes no index of platforms;
buildah builds through its container store and writes the archive with that
store's choices; here every byte the archive holds is chosen in one place.
"""
import gzip
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import tarfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The user the relay runs as: not root, and outside every account a host may
# have (Debian reserves 65000-65533 for no one; 65534 is nobody, which
# other programs share). A key file mounted into the container must be
# readable by it.
user = "65532:65532"
keyFile = "/run/secrets/quorvane-key"
# With no arguments the image runs the server relay in front of WireGuard on
# its own loopback; any arguments replace these.
defaultArguments = ["-mode", "server", "-listen", ":51821", "-forward", "127.0.0.1:51820", "-key-file", keyFile]
# The repository states no license (no LICENSE or COPYING file, no notice in
# the sources or the package) and names no public address: SPDX's
# NOASSERTION says so, in the licence and the source annotation alike.
licenses = "NOASSERTION"
source = "NOASSERTION"

# The release binary of each platform: Debian's name, the OCI platform.
platforms = [
    ("amd64", {"architecture": "amd64", "os": "linux"}),
    ("arm64", {"architecture": "arm64", "os": "linux"}),
    ("armhf", {"architecture": "arm", "os": "linux", "variant": "v7"}),
]

indexType = "application/vnd.oci.image.index.v1+json"
manifestType = "application/vnd.oci.image.manifest.v1+json"
configType = "application/vnd.oci.image.config.v1+json"
layerType = "application/vnd.oci.image.layer.v1.tar+gzip"


def fail(message):
    sys.stderr.write("oci-image: %s\n" % message)
    sys.exit(1)


def git(*args):
    result = subprocess.run(["git", "-C", root] + list(args), capture_output=True, text=True)
    if result.returncode != 0:
        fail("git %s: %s" % (" ".join(args), result.stderr.strip() or "failed"))
    return result.stdout.strip()


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def tarBytes(entries, epoch):
    """A tar of (name, mode, bytes or None for a folder), in this order."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, mode, data in entries:
            info = tarfile.TarInfo(name)
            info.mode, info.mtime, info.uid, info.gid, info.uname, info.gname = mode, epoch, 0, 0, "", ""
            if data is None:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


class layout:
    """The blobs of an image layout, by digest."""

    def __init__(self):
        self.blobs = {}

    def add(self, mediaType, data, **extra):
        digest = "sha256:" + hashlib.sha256(data).hexdigest()
        self.blobs[digest] = data
        return dict(mediaType=mediaType, digest=digest, size=len(data), **extra)


def main():
    if len(sys.argv) != 3:
        fail("usage: scripts/oci-image BINARIES OUTPUT")
    binaries, output = sys.argv[1], sys.argv[2]
    with open(os.path.join(root, "CMakeLists.txt")) as f:
        match = re.search(r"^project\(quorvane VERSION ([0-9][0-9.]*)", f.read(), re.M)
    if not match:
        fail("no project version in CMakeLists.txt")
    version = match.group(1)
    revision = git("rev-parse", "HEAD")
    if git("status", "--porcelain", "--untracked-files=no"):
        sys.stderr.write("oci-image: the work tree has changes; the image names commit %s all the same\n" % revision)
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH") or git("log", "-1", "--format=%ct", "HEAD"))
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))
    annotations = {
        "org.opencontainers.image.created": created,
        "org.opencontainers.image.licenses": licenses,
        "org.opencontainers.image.revision": revision,
        "org.opencontainers.image.source": source,
        "org.opencontainers.image.title": "quorvane",
        "org.opencontainers.image.description": "quorvane, a UDP relay pair that carries WireGuard across networks that block it",
        "org.opencontainers.image.version": version,
    }

    blobs = layout()
    manifests, sizes = [], []
    for arch, platform in platforms:
        path = os.path.join(binaries, "quorvane-%s-linux-%s" % (version, arch))
        try:
            with open(path, "rb") as f:
                binary = f.read()
        except OSError as e:
            fail("%s: %s" % (path, e.strerror))
        layer = tarBytes([("quorvane", 0o755, binary)], epoch)
        # mtime 0 and no name in the gzip header, as gzip -n writes it.
        compressed = gzip.compress(layer, compresslevel=9, mtime=0)
        config = dict(platform)
        config.update({
            "created": created,
            "config": {
                "User": user,
                "Entrypoint": ["/quorvane"],
                "Cmd": defaultArguments,
                "WorkingDir": "/",
                "ExposedPorts": {"51821/udp": {}},
                "StopSignal": "SIGTERM",
                "Labels": annotations,
            },
            "rootfs": {"type": "layers", "diff_ids": ["sha256:" + hashlib.sha256(layer).hexdigest()]},
            "history": [{"created": created, "created_by": "scripts/oci-image: /quorvane, the static release binary"}],
        })
        manifest = {
            "schemaVersion": 2,
            "mediaType": manifestType,
            "config": blobs.add(configType, canonical(config)),
            "layers": [blobs.add(layerType, compressed)],
            "annotations": annotations,
        }
        manifests.append(blobs.add(manifestType, canonical(manifest), platform=platform))
        sizes.append((arch, len(binary), len(compressed)))

    index = {"schemaVersion": 2, "mediaType": indexType, "manifests": manifests, "annotations": annotations}
    # The layout's own index names the multi-platform one, with the name that
    # podman load and docker load give the image.
    name = "quorvane:" + version
    top = {"schemaVersion": 2, "mediaType": indexType, "manifests": [blobs.add(indexType, canonical(index), annotations={
        "org.opencontainers.image.ref.name": name, "io.containerd.image.name": name})]}

    entries = [("blobs", 0o755, None), ("blobs/sha256", 0o755, None)]
    entries += [("blobs/sha256/" + digest[len("sha256:"):], 0o644, data) for digest, data in sorted(blobs.blobs.items())]
    entries += [("index.json", 0o644, canonical(top)), ("oci-layout", 0o644, canonical({"imageLayoutVersion": "1.0.0"}))]
    archive = tarBytes(entries, epoch)
    partial = output + ".partial"
    with open(partial, "wb") as f:
        f.write(archive)
    os.chmod(partial, 0o644)
    os.replace(partial, output)
    sys.stderr.write("oci-image: %s (%d bytes), %s, revision %s, time %s\n" %
                     (output, len(archive), name, revision, created))
    for arch, binary, compressed in sizes:
        sys.stderr.write("oci-image:   %-5s binary %d bytes, layer %d bytes (gzip)\n" % (arch, binary, compressed))


main()
