#!/usr/bin/env python3
"""Checks the release's OCI image archive.

    check_layout.py ARCHIVE BINARIES VERSION REVISION EPOCH

As a layout: every blob's name is its SHA-256, every descriptor's digest,
size and mediaType match the blob it names, all the way from index.json
down to the layers, and no blob is left unnamed. As the release's image: one
index for linux/amd64, linux/arm64 and linux/arm/v7, each image's config of
its own platform and its one layer holding exactly /quorvane, the release
binary of that platform; the user, entrypoint and annotations; and as a
reproducible archive: entries sorted, times EPOCH, owners 0:0 without
names, gzip headers without time or name.

A fault ends it with status 1 and "image: FAIL [CHECK] ..."; mutants.py
feeds it broken archives to show that each check catches its fault.
"""
import gzip
import hashlib
import io
import json
import os
import re
import sys
import tarfile
import time

indexType = "application/vnd.oci.image.index.v1+json"
manifestType = "application/vnd.oci.image.manifest.v1+json"
configType = "application/vnd.oci.image.config.v1+json"
layerType = "application/vnd.oci.image.layer.v1.tar+gzip"

platforms = {
    "amd64": {"architecture": "amd64", "os": "linux"},
    "arm64": {"architecture": "arm64", "os": "linux"},
    "armhf": {"architecture": "arm", "os": "linux", "variant": "v7"},
}
user = "65532:65532"
entrypoint = ["/quorvane"]
defaultArguments = ["-mode", "server", "-listen", ":51821", "-forward", "127.0.0.1:51820",
                    "-key-file", "/run/secrets/quorvane-key"]


class failure(Exception):
    def __init__(self, check, message):
        super().__init__("[%s] %s" % (check, message))
        self.check = check


def require(condition, check, message):
    if not condition:
        raise failure(check, message)


def readArchive(data, epoch, check="archive"):
    """The members of a tar, name -> bytes (None for a folder), after
    checking that it is sorted, of fixed time and numeric owners."""
    members, names = {}, []
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:") as tar:
        for m in tar.getmembers():
            name = m.name
            require(not name.startswith("/") and ".." not in name.split("/"), check, "unsafe name %r" % name)
            require(name not in members, check, "%s twice" % name)
            require(m.isfile() or m.isdir(), check, "%s is neither a file nor a folder" % name)
            require(m.mtime == epoch, check, "%s has time %d, not %d" % (name, m.mtime, epoch))
            require((m.uid, m.gid, m.uname, m.gname) == (0, 0, "", ""), check,
                    "%s owned by %d:%d (%r:%r), not 0:0 without names" % (name, m.uid, m.gid, m.uname, m.gname))
            require(m.pax_headers == {}, check, "%s has pax headers %r" % (name, m.pax_headers))
            mode = 0o755 if m.isdir() or name == "quorvane" else 0o644
            require(m.mode == mode, check, "%s has mode %o, not %o" % (name, m.mode, mode))
            names.append(name)
            members[name] = tar.extractfile(m).read() if m.isfile() else None
    require(names == sorted(names), check, "entries not sorted: %s" % names)
    return members


def gunzip(data, what):
    # gzip -n: no name (flag 0x08), time 0 (bytes 4 to 7).
    require(data[:3] == b"\x1f\x8b\x08", "layer", "%s is not gzip" % what)
    require(data[3] & 0x08 == 0 and data[4:8] == b"\0\0\0\0", "layer", "%s: the gzip header holds a name or a time" % what)
    try:
        return gzip.decompress(data)
    except (OSError, EOFError) as e:
        raise failure("layer", "%s: %s" % (what, e))


def check(archive, binaries, version, revision, epoch):
    """Returns a line per platform; raises failure."""
    members = readArchive(archive, epoch)
    blobNames = sorted(n for n in members if n.startswith("blobs/sha256/"))
    expected = ["blobs", "blobs/sha256"] + blobNames + ["index.json", "oci-layout"]
    require(sorted(members) == expected, "archive", "entries %s" % sorted(members))
    require(json.loads(members["oci-layout"]) == {"imageLayoutVersion": "1.0.0"}, "oci-layout",
            "oci-layout says %r" % members["oci-layout"])

    blobs = {}
    for name in blobNames:
        hexdigest = name[len("blobs/sha256/"):]
        require(re.fullmatch("[0-9a-f]{64}", hexdigest), "blob", "blob name %s" % name)
        actual = hashlib.sha256(members[name]).hexdigest()
        require(actual == hexdigest, "blob", "%s holds content of digest %s" % (name, actual))
        blobs["sha256:" + hexdigest] = members[name]

    used = set()

    def fetch(descriptor, mediaType, where):
        require(descriptor.get("mediaType") == mediaType, "mediaType",
                "%s: mediaType %r, expected %r" % (where, descriptor.get("mediaType"), mediaType))
        digest = descriptor.get("digest", "")
        require(digest in blobs, "descriptor", "%s: no blob %s" % (where, digest))
        require(descriptor.get("size") == len(blobs[digest]), "size",
                "%s: size %r, the blob has %d bytes" % (where, descriptor.get("size"), len(blobs[digest])))
        used.add(digest)
        return blobs[digest]

    def document(data, mediaType, where):
        try:
            value = json.loads(data)
        except ValueError as e:
            raise failure("json", "%s: %s" % (where, e))
        require(value.get("schemaVersion") == 2, "json", "%s: schemaVersion %r" % (where, value.get("schemaVersion")))
        require(value.get("mediaType") == mediaType, "mediaType",
                "%s says mediaType %r, expected %r" % (where, value.get("mediaType"), mediaType))
        return value

    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))
    wanted = {"org.opencontainers.image.version": version, "org.opencontainers.image.revision": revision,
              "org.opencontainers.image.source": "NOASSERTION", "org.opencontainers.image.licenses": "NOASSERTION",
              "org.opencontainers.image.created": created}

    def annotated(values, where):
        values = values or {}
        for key, value in wanted.items():
            require(values.get(key) == value, "annotations", "%s: %s is %r, expected %r" % (where, key, values.get(key), value))

    top = document(members["index.json"], indexType, "index.json")
    require(len(top.get("manifests", [])) == 1, "index", "index.json names %d entries, expected 1" % len(top.get("manifests", [])))
    entry = top["manifests"][0]
    name = "quorvane:" + version
    require((entry.get("annotations") or {}).get("org.opencontainers.image.ref.name") == name, "index",
            "index.json: the image is not named %s: %r" % (name, entry.get("annotations")))
    index = document(fetch(entry, indexType, "index.json"), indexType, "the image index")
    annotated(index.get("annotations"), "the image index")

    found, lines = {}, []
    for n, descriptor in enumerate(index.get("manifests", [])):
        where = "image index entry %d" % n
        platform = descriptor.get("platform")
        arch = next((a for a, p in platforms.items() if p == platform), None)
        require(arch is not None, "platform", "%s: platform %r is none of the release's" % (where, platform))
        require(arch not in found, "platform", "%s: a second image for %r" % (where, platform))
        found[arch] = True
        where = "the %s manifest" % arch
        manifest = document(fetch(descriptor, manifestType, "image index entry %d" % n), manifestType, where)
        annotated(manifest.get("annotations"), where)
        config = json.loads(fetch(manifest.get("config", {}), configType, where + "'s config"))
        own = {k: config.get(k) for k in ("architecture", "os", "variant") if config.get(k) is not None}
        require(own == platform, "platform", "%s: the config says %r, the index %r" % (where, own, platform))
        layers = manifest.get("layers", [])
        require(len(layers) == 1, "layer", "%s: %d layers, expected 1" % (where, len(layers)))
        compressed = fetch(layers[0], layerType, where + "'s layer")
        layer = gunzip(compressed, where + "'s layer")
        diffIds = (config.get("rootfs") or {}).get("diff_ids")
        require((config.get("rootfs") or {}).get("type") == "layers", "diff_id", "%s: rootfs type %r" % (where, config.get("rootfs")))
        require(diffIds == ["sha256:" + hashlib.sha256(layer).hexdigest()], "diff_id",
                "%s: diff_ids %r do not match the layer" % (where, diffIds))
        files = readArchive(layer, epoch, "layer")
        require(list(files) == ["quorvane"], "layer", "%s: the layer holds %s, expected only quorvane" % (where, list(files)))
        with open(os.path.join(binaries, "quorvane-%s-linux-%s" % (version, arch)), "rb") as f:
            require(files["quorvane"] == f.read(), "layer", "%s: /quorvane is not the release binary" % where)
        settings = config.get("config") or {}
        require(settings.get("User") == user, "config", "%s: user %r, expected %s" % (where, settings.get("User"), user))
        require(settings.get("Entrypoint") == entrypoint and settings.get("Cmd") == defaultArguments, "config",
                "%s: entrypoint %r, arguments %r" % (where, settings.get("Entrypoint"), settings.get("Cmd")))
        annotated(settings.get("Labels"), where + "'s labels")
        require(config.get("created") == created, "annotations", "%s: created %r" % (where, config.get("created")))
        lines.append("%s: %s, layer %d bytes, binary %d bytes" % (arch, "/".join(platform[k] for k in ("os", "architecture", "variant") if k in platform),
                                                                 len(compressed), len(files["quorvane"])))
    require(sorted(found) == sorted(platforms), "platform", "images for %s, expected %s" % (sorted(found), sorted(platforms)))
    unused = sorted(set(blobs) - used)
    require(not unused, "unreferenced", "blobs no descriptor names: %s" % unused)
    return lines


def main():
    if len(sys.argv) != 6:
        sys.stderr.write("usage: check_layout.py ARCHIVE BINARIES VERSION REVISION EPOCH\n")
        sys.exit(2)
    archive, binaries, version, revision, epoch = sys.argv[1:]
    with open(archive, "rb") as f:
        data = f.read()
    try:
        lines = check(data, binaries, version, revision, int(epoch))
    except failure as e:
        sys.stderr.write("image: FAIL %s\n" % e)
        sys.exit(1)
    for line in lines:
        sys.stderr.write("image: %s\n" % line)


if __name__ == "__main__":
    main()
