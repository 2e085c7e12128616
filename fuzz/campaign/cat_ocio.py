"""Hostile OpenColorIO configurations, by --ocio and by $OCIO: configurations
that are no file or no configuration, YAML that nests or aliases without
end, LUTs that are devices, pipes, links to them, files of /proc that say
they are empty, LUTs that declare huge sizes, configurations of thousands
of spaces, names a terminal would obey, and looks and views that need a
bad file only when they are asked for."""
import os

import exr
from common import put, render_case

HEAD = """ocio_profile_version: 1
search_path: "{search}"
roles: {{scene_linear: lin, default: lin}}
displays:
  screen:
    - !<View> {{name: v, colorspace: lut}}
    - !<View> {{name: plain, colorspace: lin}}
active_displays: []
active_views: []
looks:
  - !<Look>
    name: badlook
    process_space: lin
    transform: !<FileTransform> {{src: {look}, interpolation: linear}}
colorspaces:
  - !<ColorSpace> {{name: lin, bitdepth: 32f}}
  - !<ColorSpace>
    name: lut
    bitdepth: 32f
    from_reference: !<GroupTransform>
      children:
        - !<FileTransform> {{src: {lut}, interpolation: linear}}
"""


def config(lut, look="halve.cube", search="", extra=""):
    return (HEAD.format(lut=lut, look=look, search=search) + extra).encode()


def run(ctx):
    d = ctx.folder("ocio", "files")
    put(os.path.join(d, "halve.cube"), b"LUT_1D_SIZE 2\n0 0 0\n0.5 0.5 0.5\n")
    fifo = os.path.join(d, "lut.fifo")
    if not os.path.exists(fifo):
        os.mkfifo(fifo)
    links = {"zero.cube": "/dev/zero", "fifo.cube": fifo, "pagemap.cube": "/proc/self/pagemap",
             "pagemap.spi1d": "/proc/self/pagemap", "pagemap.clf": "/proc/self/pagemap",
             "pagemap.3dl": "/proc/self/pagemap", "pagemap.csp": "/proc/self/pagemap",
             "urandom.spi3d": "/dev/urandom", "loop.cube": "loop.cube",
             "folder.cube": d}
    for name, target in links.items():
        p = os.path.join(d, name)
        if not os.path.lexists(p):
            os.symlink(target, p)
    luts = {
        "cube-3d-size-2000": b"LUT_3D_SIZE 2000\n0 0 0\n",
        "cube-3d-size-600": b"LUT_3D_SIZE 600\n0 0 0\n",
        "cube-1d-size-2g": b"LUT_1D_SIZE 2000000000\n0 0 0\n1 1 1\n",
        "cube-nan": b"LUT_1D_SIZE 2\nnan nan nan\ninf -inf 1e39\n",
        "spi1d-huge": b"Version 1\nFrom 0.0 1.0\nLength 2000000000\nComponents 1\n{\n0\n1\n}\n",
        "spi3d-huge": b"SPILUT 1.0\n3 3\n2000 2000 2000\n0 0 0 0 0 0\n",
        "3dl-shaper-huge": b"0 " + b"1 " * 100000 + b"\n",
        "clf-grid-huge": b'<?xml version="1.0"?><ProcessList compCLFversion="3" id="x"><LUT3D inBitDepth="32f" '
                         b'outBitDepth="32f" gridSize="5000 5000 5000"><Array dim="5000 5000 5000 3">0 0 0</Array>'
                         b'</LUT3D></ProcessList>',
        "clf-entity-bomb": b'<?xml version="1.0"?><!DOCTYPE l [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;'
                           b'&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;'
                           b'&c;&c;&c;&c;&c;"><!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;"><!ENTITY f "&e;&e;&e;&e;&e;'
                           b'&e;&e;&e;&e;&e;"><!ENTITY g "&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;"><!ENTITY h "&g;&g;&g;&g;&g;'
                           b'&g;&g;&g;&g;&g;">]><ProcessList compCLFversion="3" id="&h;"></ProcessList>',
        "csp-prelut-huge": b"CSPLUTV100\n1D\n\n2000000000\n0 1\n0 1\n2\n0 1\n0 1\n2\n0 1\n0 1\n\n2\n0 0\n1 1\n",
        "icc-huge-curve": b"\0" * 200,
        "empty": b"",
        "binary": os.urandom(4096),
    }
    ext = {"cube": ".cube", "spi1d": ".spi1d", "spi3d": ".spi3d", "3dl": ".3dl", "clf": ".clf", "csp": ".csp",
           "icc": ".icc", "empty": ".cube", "binary": ".cube"}
    for name, body in luts.items():
        put(os.path.join(d, name + ext[name.split("-")[0]]), body)
    # Configurations: (name, the configuration's bytes, options).
    configs = []
    for name in list(links) + [n + ext[n.split("-")[0]] for n in luts] + ["halve.cube", "missing.cube"]:
        configs.append(("lut-" + name, config(name, search=d), ["--output-colorspace", "lut"]))
    configs.append(("lut-by-absolute-path", config(os.path.join(d, "zero.cube")), ["--output-colorspace", "lut"]))
    configs.append(("lut-through-search-path-dev", config("zero", search="/dev"), ["--output-colorspace", "lut"]))
    configs.append(("lut-through-environment", config("$LUTDIR/zero.cube", search="",
                                                      extra="environment: {LUTDIR: %s}\n" % d).replace(
                                                          b"ocio_profile_version: 1", b"ocio_profile_version: 2"),
                    ["--output-colorspace", "lut"]))
    configs.append(("lut-search-path-second", config("fifo.cube", search="/nonexistent:" + d),
                    ["--output-colorspace", "lut"]))
    configs.append(("look-fifo", config("halve.cube", look="fifo.cube", search=d),
                    ["--ocio-display", "screen", "--ocio-view", "plain", "--ocio-look", "badlook"]))
    configs.append(("look-unused-fifo", config("halve.cube", look="fifo.cube", search=d), ["--output-colorspace", "lut"]))
    configs.append(("view-lut-zero", config("zero.cube", search=d), ["--ocio-display", "screen", "--ocio-view", "v"]))
    configs.append(("display-missing", config("halve.cube", search=d), ["--ocio-display", "nope", "--ocio-view", "v"]))
    configs.append(("view-missing", config("halve.cube", search=d), ["--ocio-display", "screen", "--ocio-view", "nope"]))
    configs.append(("look-missing", config("halve.cube", search=d),
                    ["--ocio-display", "screen", "--ocio-view", "plain", "--ocio-look", "nope,also"]))
    configs.append(("look-c1", config("halve.cube", search=d),
                    ["--ocio-display", "screen", "--ocio-view", "plain", "--ocio-look", "\x9b2J"]))
    # YAML that nests, aliases without end, or is no YAML.
    deep = b"ocio_profile_version: 1\nroles: " + b"[" * 100000 + b"]" * 100000 + b"\n"
    laughs = b"ocio_profile_version: 2\nroles: {scene_linear: lin, default: lin}\n"
    laughs += b"a0: &a0 [!<MatrixTransform> {}, !<MatrixTransform> {}]\n"
    for i in range(1, 30):
        laughs += b"a%d: &a%d [*a%d, *a%d, *a%d, *a%d]\n" % (i, i, i - 1, i - 1, i - 1, i - 1)
    laughs += b"colorspaces:\n  - !<ColorSpace>\n    name: lin\n  - !<ColorSpace>\n    name: lut\n"
    laughs += b"    from_reference: !<GroupTransform> {children: *a29}\n"
    many = b"ocio_profile_version: 1\nroles: {scene_linear: lin, default: lin}\ncolorspaces:\n"
    many += b"".join(b"  - !<ColorSpace> {name: cs%d}\n" % i for i in range(50000))
    many += b"  - !<ColorSpace> {name: lin}\n  - !<ColorSpace> {name: lut}\n"
    c1 = config("halve.cube", search=d).replace(b"name: lut\n", b"name: \"lut\\x9b\\x9d\"\n")
    configs += [
        ("yaml-deep", deep, ["--output-colorspace", "lut"]),
        ("yaml-alias-bomb", laughs, ["--output-colorspace", "lut"]),
        ("many-spaces", many, ["--output-colorspace", "cs49999"]),
        ("space-name-c1", c1, ["--output-colorspace", "lut\x9b\x9d"]),
        ("not-yaml", os.urandom(2000), ["--output-colorspace", "lut"]),
        ("empty", b"", ["--output-colorspace", "lut"]),
        ("version-99", config("halve.cube", search=d).replace(b"version: 1", b"version: 99"),
         ["--output-colorspace", "lut"]),
        ("self-as-lut", config("self.ocio", search=d), ["--output-colorspace", "lut"]),
    ]
    base = exr.write([exr.frame_part()])
    cases = []
    for i, (name, body, opts) in enumerate(configs):
        for how in ("--ocio", "$OCIO"):
            for out_ext in (".png", ".tif"):
                c = render_case(ctx, "ocio", "%s-%s%s" % (name, how.strip("-$").lower(), out_ext), base,
                                out_ext=out_ext, extra=opts, limit="256M", timeout=30)
                cfg = put(os.path.join(c.cwd, "in", "self.ocio" if name == "self-as-lut" else "config.ocio"), body)
                if name == "self-as-lut":
                    put(os.path.join(d, "self.ocio"), body)
                if how == "--ocio":
                    c.args += ["--ocio", cfg]
                else:
                    c.env = {"OCIO": cfg}
                cases.append(c)
    # $OCIO and --ocio naming what is no configuration.
    for name, target in [("fifo", fifo), ("dev-zero", "/dev/zero"), ("folder", d), ("pagemap", "/proc/self/pagemap"),
                         ("missing", os.path.join(d, "missing.ocio")), ("empty-name", "")]:
        for how in ("--ocio", "$OCIO"):
            c = render_case(ctx, "ocio", "config-%s-%s" % (name, how.strip("-$").lower()), base, out_ext=".png",
                            extra=["--output-colorspace", "lut"], limit="256M", timeout=30)
            if how == "--ocio":
                c.args += ["--ocio", target]
            else:
                c.env = {"OCIO": target}
            cases.append(c)
    if ctx.quick:
        cases = cases[::4]
    ctx.run(cases)
