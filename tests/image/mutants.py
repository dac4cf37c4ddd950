#!/usr/bin/env python3
"""Proof that check_layout.py's checks bite.

    mutants.py ARCHIVE BINARIES VERSION REVISION EPOCH

Each mutant is the good archive with one fault, its digests made right
again up to index.json wherever the fault is not a digest itself, so that
only the check meant for it can catch it. check_layout must pass the good
archive and fail every mutant with that check.
"""
import gzip
import hashlib
import io
import json
import sys
import tarfile

import check_layout


def sha(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def path(digest):
    return "blobs/sha256/" + digest[len("sha256:"):]


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def writeTar(entries, epoch, mtimes={}, owners={}):
    """entries: (name, bytes or None) in the order given."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            info.mtime = mtimes.get(name, epoch)
            info.uid, info.gid, info.uname, info.gname = owners.get(name, (0, 0, "", ""))
            if data is None:
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                tar.addfile(info)
            else:
                info.mode, info.size = 0o755 if name == "quorvane" else 0o644, len(data)
                tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


class image:
    """The archive's members, with edits that keep the digests right."""

    def __init__(self, archive):
        with tarfile.open(fileobj=io.BytesIO(archive), mode="r:") as tar:
            self.members = {m.name: tar.extractfile(m).read() if m.isfile() else None for m in tar.getmembers()}

    def json(self, digest):
        return json.loads(self.members[path(digest)])

    def index(self):
        return json.loads(self.members["index.json"])["manifests"][0]["digest"]

    def manifest(self, arch):
        want = check_layout.platforms[arch]
        return next(d["digest"] for d in self.json(self.index())["manifests"] if d["platform"] == want)

    def config(self, arch):
        return self.json(self.manifest(arch))["config"]["digest"]

    def layer(self, arch):
        return self.json(self.manifest(arch))["layers"][0]["digest"]

    def replace(self, old, data):
        """The blob `old` becomes `data`, under its own digest; every
        descriptor naming it follows, and so on up to index.json."""
        new = sha(data)
        del self.members[path(old)]
        self.members[path(new)] = data
        for name, content in list(self.members.items()):
            if content is None or name not in self.members or old.encode() not in content:
                continue
            value = json.loads(content)
            self.point(value, old, new, len(data))
            if name == "index.json":
                self.members[name] = canonical(value)
            else:
                self.replace("sha256:" + name[len("blobs/sha256/"):], canonical(value))
        return new

    @staticmethod
    def point(value, old, new, size):
        if isinstance(value, dict):
            if value.get("digest") == old:
                value["digest"], value["size"] = new, size
            for v in value.values():
                image.point(v, old, new, size)
        elif isinstance(value, list):
            for v in value:
                image.point(v, old, new, size)

    def edit(self, digest, change):
        value = self.json(digest)
        change(value)
        return self.replace(digest, canonical(value))

    def newLayer(self, arch, files, epoch, mtime=0):
        """The layer of `arch` holding `files`, and its config's diff_id."""
        layer = writeTar(files, epoch)
        self.edit(self.config(arch), lambda c: c["rootfs"].__setitem__("diff_ids", [sha(layer)]))
        self.replace(self.layer(arch), gzip.compress(layer, mtime=mtime))

    def archive(self, epoch, order=sorted, **overrides):
        return writeTar([(n, self.members[n]) for n in order(self.members)], epoch, **overrides)


def mutants(good, binaries, version, epoch):
    def binary(arch):
        with open("%s/quorvane-%s-linux-%s" % (binaries, version, arch), "rb") as f:
            return f.read()

    def flipLayerByte(m):
        data = bytearray(m.members[path(m.layer("arm64"))])
        data[len(data) // 2] ^= 1
        m.members[path(m.layer("arm64"))] = bytes(data)

    def without(arch):
        return lambda i: i.__setitem__("manifests", [d for d in i["manifests"] if d["platform"] != check_layout.platforms[arch]])

    table = [
        ("a layer byte changed", "blob", flipLayerByte),
        ("a layer's size one more", "size", lambda m: m.edit(m.manifest("amd64"), lambda v: v["layers"][0].__setitem__("size", v["layers"][0]["size"] + 1))),
        ("Docker's config mediaType", "mediaType", lambda m: m.edit(m.manifest("arm64"), lambda v: v["config"].__setitem__("mediaType", "application/vnd.docker.container.image.v1+json"))),
        ("a manifest of another mediaType", "mediaType", lambda m: m.edit(m.manifest("armhf"), lambda v: v.__setitem__("mediaType", "application/vnd.docker.distribution.manifest.v2+json"))),
        ("no armhf image", "platform", lambda m: m.edit(m.index(), without("armhf"))),
        ("amd64 config of arm64", "platform", lambda m: m.edit(m.config("amd64"), lambda c: c.__setitem__("architecture", "arm64"))),
        ("arm without its variant", "platform", lambda m: m.edit(m.index(), lambda i: [d["platform"].pop("variant", None) for d in i["manifests"]])),
        ("a diff_id of other bytes", "diff_id", lambda m: m.edit(m.config("amd64"), lambda c: c["rootfs"].__setitem__("diff_ids", [sha(b"other")]))),
        ("an /etc/passwd beside the binary", "layer", lambda m: m.newLayer("amd64", [("etc", None), ("etc/passwd", b"root:x:0:0::/:/quorvane\n"), ("quorvane", binary("amd64"))], epoch)),
        ("the amd64 binary in the armhf image", "layer", lambda m: m.newLayer("armhf", [("quorvane", binary("amd64"))], epoch)),
        ("a layer with a gzip time", "layer", lambda m: m.newLayer("arm64", [("quorvane", binary("arm64"))], epoch, mtime=1)),
        ("root as the user", "config", lambda m: m.edit(m.config("arm64"), lambda c: c["config"].__setitem__("User", "0:0"))),
        ("another entrypoint", "config", lambda m: m.edit(m.config("amd64"), lambda c: c["config"].__setitem__("Entrypoint", ["/bin/sh"]))),
        ("another revision", "annotations", lambda m: m.edit(m.manifest("armhf"), lambda v: v["annotations"].__setitem__("org.opencontainers.image.revision", "0" * 40))),
        ("no licence label", "annotations", lambda m: m.edit(m.config("amd64"), lambda c: c["config"]["Labels"].pop("org.opencontainers.image.licenses"))),
        ("an unnamed blob", "unreferenced", lambda m: m.members.__setitem__(path(sha(b"stray")), b"stray")),
    ]
    for name, check, change in table:
        m = image(good)
        change(m)
        yield name, check, m.archive(epoch)
    # Faults of the archive itself.
    yield "index.json a second later", "archive", image(good).archive(epoch, mtimes={"index.json": epoch + 1})
    yield "entries unsorted", "archive", image(good).archive(epoch, order=lambda names: sorted(names, reverse=True))
    yield "owned by root by name", "archive", image(good).archive(epoch, owners={"oci-layout": (0, 0, "root", "root")})


def main():
    archive, binaries, version, revision, epoch = sys.argv[1:]
    epoch = int(epoch)
    with open(archive, "rb") as f:
        good = f.read()
    check_layout.check(good, binaries, version, revision, epoch)
    failed = 0
    for name, expected, data in mutants(good, binaries, version, epoch):
        try:
            check_layout.check(data, binaries, version, revision, epoch)
            caught = "nothing"
        except check_layout.failure as e:
            caught = e.check
            detail = str(e)
        if caught == expected:
            sys.stderr.write("image: mutant %s: caught by %s\n" % (name, detail))
        else:
            failed += 1
            sys.stderr.write("image: mutant %s: expected [%s] to fail, got %s%s\n" %
                             (name, expected, caught, "" if caught == "nothing" else ": " + detail))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
