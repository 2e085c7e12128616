# The lens bench's scenes, built and rendered inside Blender (3.4, Cycles on
# the CPU, every core, no denoising):
#
#   blender --background --factory-startup --python bench/lens/scene.py -- \
#       --scene NAME --item ITEM [--aperture circle|hex] [--seed N] \
#       [--samples N] --out FILE.exr
#
# A scene is a module of bench/lens/scenes/ (NAME with - for _): its GROUPS
# (the depth groups, near to far) and build(lens), which makes its objects
# with the helpers here (handed over as lens) and returns its camera. This
# file holds what every scene shares: the camera's lens, the materials, the
# HDR points, the renders.
#
# ITEM is what one render holds (bench/lens/build.py drives them and caches
# the results; see bench/lens/README.md):
#   pinhole      the whole scene through a pinhole: beauty + alpha + Z, the
#                picture every post-process tool is given
#   lens-base    the thin-lens truth without the HDR points' light (the points
#                are black spheres there, still hiding what is behind them)
#   lens-points  the thin-lens truth of the points' light alone: every other
#                surface black and lightless
#   layer-GROUP  one depth group alone through a pinhole, every other group
#                hidden from the camera but still casting its shadows and
#                bounce light: beauty + alpha + Z on a transparent film, the
#                hidden surfaces a deep file holds
#   meta         no render: the camera and where each HDR point lands, as JSON
#
# The truth is lens-base + lens-points: light is additive in its emitters, and
# the points light nothing (they are seen by the camera only), so the two
# renders sum to the render of the whole scene. They are split because a point
# 5 px wide spread over a disc of 20 px is found by a camera ray through the
# lens about once in 70 samples: its disc needs some 256 times the samples of
# the rest of the frame, and it is rendered only where its light falls, each
# camera ray ending at the first (black, lightless) surface it meets.
#
# Cycles' Z pass ("Depth") is planar depth: the distance along the camera's
# view axis, not along the ray (a fronto-parallel plane at 10 m reads 10.0 in
# every pixel, corners too). It is the depth of one camera ray per pixel, the
# pixel's first sample (the same whatever the seed): never an average of the
# depths a pixel covers, nor the nearest; 1e10 where that ray meets nothing.
# That is the depth any post tool is handed with the pinhole beauty.
#
# The thin lens of Cycles: the camera's rays start on a disc (or a regular
# polygon inscribed in it, for blades) of radius focal_length / (2 N) and meet
# on the plane of focus at distance s, so a point at planar depth z spreads to
# a disc of radius f^2 / (2 N) * (W / sensor) * |1/s - 1/z| pixels (no
# s / (s - f) factor: the sensor does not move to focus). 100 mm, f/1.4, a
# 36 mm sensor, focus at 4 m and 960 px wide give 95.24 px*m * |1/4 - 1/z|;
# bench/lens/coc_law.py checks it against Cycles.
import argparse
import importlib.util
import json
import math
import os
import sys

import bpy
from bpy_extras.object_utils import world_to_camera_view
from mathutils import Vector

WIDTH, HEIGHT = 960, 540
LENS_MM, SENSOR_MM, FSTOP, FOCUS_M = 100.0, 36.0, 1.4, 4.0
BLADES = {"circle": 0, "hex": 6}
PIXEL_AT_1M = SENSOR_MM / LENS_MM / WIDTH  # a pixel's width in metres, 1 m away


def coc_px(z):
    """The thin lens's CoC radius in pixels at planar depth z (metres)."""
    f = LENS_MM / 1000.0
    return f * f / (2.0 * FSTOP) * (WIDTH / (SENSOR_MM / 1000.0)) * abs(1.0 / FOCUS_M - 1.0 / z)


# ---------------------------------------------------------------- materials

def node_material(name, build):
    m = bpy.data.materials.new(name)
    m.use_nodes = True
    nt = m.node_tree
    for n in list(nt.nodes):
        nt.nodes.remove(n)
    out = nt.nodes.new("ShaderNodeOutputMaterial")
    nt.links.new(build(nt), out.inputs["Surface"])
    return m


def diffuse(name, colour):
    def build(nt):
        d = nt.nodes.new("ShaderNodeBsdfDiffuse")
        d.inputs["Color"].default_value = (*colour, 1.0)
        return d.outputs["BSDF"]
    return node_material(name, build)


def checker_diffuse(name, a, b, scale, coords="Object"):
    def build(nt):
        tc = nt.nodes.new("ShaderNodeTexCoord")
        ck = nt.nodes.new("ShaderNodeTexChecker")
        ck.inputs["Color1"].default_value = (*a, 1.0)
        ck.inputs["Color2"].default_value = (*b, 1.0)
        ck.inputs["Scale"].default_value = scale
        nt.links.new(tc.outputs[coords], ck.inputs["Vector"])
        d = nt.nodes.new("ShaderNodeBsdfDiffuse")
        nt.links.new(ck.outputs["Color"], d.inputs["Color"])
        return d.outputs["BSDF"]
    return node_material(name, build)


def emission(name, colour, strength):
    def build(nt):
        e = nt.nodes.new("ShaderNodeEmission")
        e.inputs["Color"].default_value = (*colour, 1.0)
        e.inputs["Strength"].default_value = strength
        return e.outputs["Emission"]
    return node_material(name, build)


# ---------------------------------------------------------------- the scene

def add_object(name, mesh_op, group, material, scale=None, **kw):
    """A mesh with its scale applied, so that textures on object coordinates
    are in metres."""
    mesh_op(**kw)
    o = bpy.context.active_object
    if scale:
        o.scale = scale
        bpy.ops.object.transform_apply(location=False, rotation=False, scale=True)
    o.name = name
    o.data.materials.append(material)
    o["group"] = group
    return o


def add_camera(height, pitch_down_deg):
    """The scene's camera at (0, 0, height), looking along +y (Blender's
    cameras look down their -z: 90 degrees about x turn it to +y)."""
    co = bpy.data.objects.new("camera", bpy.data.cameras.new("camera"))
    bpy.context.scene.collection.objects.link(co)
    co.location = (0.0, 0.0, height)
    co.rotation_euler = (math.radians(90.0 - pitch_down_deg), 0.0, 0.0)
    bpy.context.scene.camera = co
    return co


def add_point(name, location, radius_px, strength, colour, at_edge=False):
    """A small emissive sphere, radius_px wide in the pinhole picture, seen by
    the camera only: the points light nothing and cast no shadow, which is
    what lets the truth be split by emitter. at_edge marks a point that a
    nearer edge hides in part (the score keeps those apart)."""
    depth = location[1]  # near enough: the cameras look along +y from y = 0
    o = add_object(name, bpy.ops.mesh.primitive_uv_sphere_add, "points",
                   emission(name, colour, strength), radius=radius_px * depth * PIXEL_AT_1M,
                   location=location, segments=24, ring_count=12)
    o.visible_diffuse = o.visible_glossy = o.visible_transmission = False
    o.visible_volume_scatter = o.visible_shadow = False
    o["at_edge"] = at_edge
    return o


# ---------------------------------------------------------------- rendering

def set_up_render(scene, samples, seed, out):
    scene.render.engine = "CYCLES"
    scene.cycles.device = "CPU"
    scene.render.threads_mode = "AUTO"
    scene.cycles.samples = samples
    scene.cycles.seed = seed
    scene.cycles.use_adaptive_sampling = False
    scene.cycles.use_denoising = False
    scene.cycles.use_preview_denoising = False
    scene.cycles.max_bounces = 3
    scene.cycles.diffuse_bounces = 2
    scene.cycles.glossy_bounces = 0
    scene.cycles.transmission_bounces = 0
    scene.cycles.volume_bounces = 0
    scene.cycles.transparent_max_bounces = 0
    scene.cycles.sample_clamp_direct = 0.0
    scene.cycles.sample_clamp_indirect = 0.0
    scene.render.resolution_x = WIDTH
    scene.render.resolution_y = HEIGHT
    scene.render.resolution_percentage = 100
    scene.render.use_compositing = False
    scene.render.use_sequencer = False
    scene.view_settings.view_transform = "Standard"
    scene.view_layers[0].use_pass_z = True
    scene.render.image_settings.file_format = "OPEN_EXR_MULTILAYER"
    scene.render.image_settings.color_depth = "32"
    scene.render.image_settings.exr_codec = "ZIP"
    scene.render.filepath = out


def set_up_camera(co, aperture):
    """Through a pinhole (aperture None), or the thin lens with a circular or
    a 6-blade aperture."""
    cam = co.data
    cam.lens = LENS_MM
    cam.sensor_width = SENSOR_MM
    cam.sensor_fit = "HORIZONTAL"
    cam.clip_start = 0.05
    cam.clip_end = 10000.0
    cam.dof.use_dof = aperture is not None
    cam.dof.focus_distance = FOCUS_M
    cam.dof.aperture_fstop = FSTOP
    cam.dof.aperture_blades = BLADES.get(aperture or "circle", 0)
    cam.dof.aperture_rotation = 0.0
    cam.dof.aperture_ratio = 1.0


def black_everything_but(group_name):
    """Every surface outside the group turns black and lightless (no BSDF: a
    camera ray ends there), the world too."""
    black = emission("black", (0.0, 0.0, 0.0), 0.0)
    for o in bpy.data.objects:
        if o.type == "MESH" and o.get("group") != group_name:
            o.data.materials.clear()
            o.data.materials.append(black)
    bpy.context.scene.world.node_tree.nodes["Background"].inputs["Strength"].default_value = 0.0


def meta(scene_name, groups, co):
    scene = bpy.context.scene
    points = []
    for o in sorted((o for o in bpy.data.objects if o.get("group") == "points"), key=lambda o: int(o.name[5:])):
        v = world_to_camera_view(scene, co, o.location)
        edge = world_to_camera_view(scene, co, o.location + Vector((o.dimensions.x / 2.0, 0.0, 0.0)))
        points.append({"name": o.name, "x": v.x * WIDTH, "y": (1.0 - v.y) * HEIGHT, "depth": v.z,
                       "radius_px": abs(edge.x - v.x) * WIDTH, "coc_px": coc_px(v.z),
                       "at_edge": bool(o["at_edge"])})
    return {"scene": scene_name, "width": WIDTH, "height": HEIGHT, "focal_length_mm": LENS_MM,
            "sensor_width_mm": SENSOR_MM, "fstop": FSTOP, "focus_distance_m": FOCUS_M,
            "coc_px_m": coc_px(1e30) * FOCUS_M, "groups": groups, "points": points,
            "pixel_origin": "top-left corner of the frame, pixel centres at +0.5"}


def point_rects(m, margin=3):
    """Pixel rectangles (x0, y0, x1, y1 from the top-left, x1 and y1 past the
    end) that hold all the light of the points: a point's disc reaches its
    CoC plus its own radius plus under a pixel of the pixel filter (a 1.5 px
    Blackman-Harris); overlapping rectangles are merged."""
    rects = []
    for p in m["points"]:
        r = p["coc_px"] + p["radius_px"] + margin
        rect = [max(0, math.floor(p["x"] - r)), max(0, math.floor(p["y"] - r)),
                min(WIDTH, math.ceil(p["x"] + r)), min(HEIGHT, math.ceil(p["y"] + r))]
        if rect[0] < rect[2] and rect[1] < rect[3]:
            rects.append(rect)
    merged = True
    while merged:
        merged = False
        for i in range(len(rects)):
            for j in range(i + 1, len(rects)):
                a, b = rects[i], rects[j]
                if a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]:
                    rects[i] = [min(a[0], b[0]), min(a[1], b[1]), max(a[2], b[2]), max(a[3], b[3])]
                    del rects[j]
                    merged = True
                    break
            if merged:
                break
    return rects


def render_points_in_rects(scene, m, out):
    """The points' light is rendered only where it falls: one border render
    per rectangle (a few percent of the frame), so the samples it needs cost
    what a whole frame of them would cost over twenty times less. Writes each
    crop beside out and out itself as the list of crops (names relative to
    out's folder); outside them the points' light is exactly 0."""
    crops = []
    scene.render.use_border = True
    scene.render.use_crop_to_border = True
    for i, (x0, y0, x1, y1) in enumerate(point_rects(m)):
        # A quarter pixel in: Blender turns the fractions back into pixels
        # through floats, by truncation.
        scene.render.border_min_x = (x0 + 0.25) / WIDTH
        scene.render.border_max_x = (x1 + 0.25) / WIDTH
        scene.render.border_min_y = (HEIGHT - y1 + 0.25) / HEIGHT
        scene.render.border_max_y = (HEIGHT - y0 + 0.25) / HEIGHT
        path = "%s.crop%d.exr" % (out, i)
        scene.render.filepath = path
        bpy.ops.render.render(write_still=True)
        crops.append({"file": os.path.basename(path), "rect": [x0, y0, x1, y1]})
    with open(out, "w") as f:
        json.dump({"width": WIDTH, "height": HEIGHT, "crops": crops}, f, indent=1)


def scene_module(name):
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scenes", name.replace("-", "_") + ".py")
    if not os.path.exists(path):
        sys.exit("scene.py: no scene %r (no %s)" % (name, path))
    spec = importlib.util.spec_from_file_location("lens_scene_" + name.replace("-", "_"), path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main(argv):
    ap = argparse.ArgumentParser(prog="scene.py")
    ap.add_argument("--scene", required=True)
    ap.add_argument("--item", required=True)
    ap.add_argument("--aperture", choices=sorted(BLADES), default="circle")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--samples", type=int, default=256)
    ap.add_argument("--out", required=True)
    a = ap.parse_args(argv)

    module = scene_module(a.scene)
    for o in list(bpy.data.objects):
        bpy.data.objects.remove(o)
    co = module.build(sys.modules[__name__])
    scene = bpy.context.scene
    if a.item == "meta":
        set_up_render(scene, 1, 0, a.out)
        set_up_camera(co, None)
        with open(a.out, "w") as f:
            json.dump(meta(a.scene, module.GROUPS, co), f, indent=1)
        return

    set_up_render(scene, a.samples, a.seed, a.out)
    if a.item == "pinhole":
        set_up_camera(co, None)
    elif a.item == "lens-base":
        set_up_camera(co, a.aperture)
        black = emission("black", (0.0, 0.0, 0.0), 0.0)
        for o in bpy.data.objects:
            if o.get("group") == "points":
                o.data.materials.clear()
                o.data.materials.append(black)
    elif a.item == "lens-points":
        set_up_camera(co, a.aperture)
        black_everything_but("points")
        scene.cycles.max_bounces = 0
        render_points_in_rects(scene, meta(a.scene, module.GROUPS, co), a.out)
        return
    elif a.item.startswith("layer-"):
        group = a.item[len("layer-"):]
        if group not in module.GROUPS:
            sys.exit("scene.py: no group %r in %s" % (group, a.scene))
        set_up_camera(co, None)
        scene.render.film_transparent = True
        for o in bpy.data.objects:
            if o.type == "MESH" and o.get("group") != group:
                o.visible_camera = False
    else:
        sys.exit("scene.py: no item %r" % a.item)
    bpy.ops.render.render(write_still=True)


if __name__ == "__main__":
    main(sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else [])
