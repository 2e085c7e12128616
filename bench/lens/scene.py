# The lens bench's scenes, built and rendered inside Blender (3.4, Cycles on
# the CPU, every core, no denoising):
#
#   blender --background --factory-startup --python bench/lens/scene.py -- \
#       --scene street --item ITEM [--aperture circle|hex] [--seed N] \
#       [--samples N] --out FILE.exr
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
# a few pixels wide spread over a disc of 20 px is found by a camera ray
# through the lens about once in a hundred samples: its disc needs 10-20 times
# the samples of the rest of the frame, and a render of lit black surfaces
# costs a fraction of one with its lighting.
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


def card_material(name):
    """Fine detail that any blur of the in-focus card would show: a checker of
    1.5 cm squares under waves of a few pixels, on a warm white."""
    def build(nt):
        tc = nt.nodes.new("ShaderNodeTexCoord")
        ck = nt.nodes.new("ShaderNodeTexChecker")
        ck.inputs["Color1"].default_value = (0.85, 0.82, 0.75, 1.0)
        ck.inputs["Color2"].default_value = (0.08, 0.10, 0.16, 1.0)
        ck.inputs["Scale"].default_value = 60.0
        nt.links.new(tc.outputs["Object"], ck.inputs["Vector"])
        wave = nt.nodes.new("ShaderNodeTexWave")
        wave.inputs["Scale"].default_value = 18.0
        wave.inputs["Distortion"].default_value = 4.0
        nt.links.new(tc.outputs["Object"], wave.inputs["Vector"])
        mix = nt.nodes.new("ShaderNodeMixRGB")
        mix.blend_type = "MULTIPLY"
        mix.inputs["Fac"].default_value = 0.35
        nt.links.new(ck.outputs["Color"], mix.inputs["Color1"])
        nt.links.new(wave.outputs["Color"], mix.inputs["Color2"])
        d = nt.nodes.new("ShaderNodeBsdfDiffuse")
        nt.links.new(mix.outputs["Color"], d.inputs["Color"])
        return d.outputs["BSDF"]
    return node_material(name, build)


def wall_material(name):
    def build(nt):
        tc = nt.nodes.new("ShaderNodeTexCoord")
        br = nt.nodes.new("ShaderNodeTexBrick")
        br.inputs["Color1"].default_value = (0.30, 0.16, 0.10, 1.0)
        br.inputs["Color2"].default_value = (0.18, 0.12, 0.10, 1.0)
        br.inputs["Mortar"].default_value = (0.45, 0.45, 0.42, 1.0)
        br.inputs["Scale"].default_value = 1.2
        nt.links.new(tc.outputs["Object"], br.inputs["Vector"])
        d = nt.nodes.new("ShaderNodeBsdfDiffuse")
        nt.links.new(br.outputs["Color"], d.inputs["Color"])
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


def add_point(name, location, radius_px, strength, colour):
    """A small emissive sphere, radius_px wide in the pinhole picture, seen by
    the camera only: the points light nothing and cast no shadow, which is
    what lets the truth be split by emitter."""
    depth = location[1]  # near enough: the cameras look along +y from y = 0
    o = add_object(name, bpy.ops.mesh.primitive_uv_sphere_add, "points",
                   emission(name, colour, strength), radius=radius_px * depth * PIXEL_AT_1M,
                   location=location, segments=24, ring_count=12)
    o.visible_diffuse = o.visible_glossy = o.visible_transmission = False
    o.visible_volume_scatter = o.visible_shadow = False
    return o


def build_street():
    """A camera 0.6 m above a checkered floor, looking 2 degrees down at a
    brick wall 40 m away. An in-focus card floats at 4 m, a thin bar at 1.6 m
    crosses its right edge (the largest CoC, 35.7 px), a sphere rests on the
    floor at 7 m with its top against the wall, and HDR points hang between
    20 and 38 m: free ones, one just behind the card's top edge and one behind
    the bar (both hidden in the pinhole picture, seen around by the lens).
    The card and the bar stand upright under a camera tilted 2 degrees: their
    depth varies by under 1 % across them (a CoC of 0.05 px at the card's top
    and bottom)."""
    co = add_camera(0.6, 2.0)

    add_object("floor", bpy.ops.mesh.primitive_plane_add, "floor",
               checker_diffuse("floor", (0.55, 0.52, 0.46), (0.12, 0.12, 0.13), 2.0),
               scale=(30.0, 50.0, 1.0), size=1.0, location=(0.0, 25.0, 0.0))
    add_object("wall", bpy.ops.mesh.primitive_plane_add, "wall", wall_material("wall"),
               scale=(24.0, 8.0, 1.0), size=1.0, location=(0.0, 40.0, 4.0),
               rotation=(math.radians(90.0), 0.0, 0.0))
    add_object("card", bpy.ops.mesh.primitive_plane_add, "card", card_material("card"),
               scale=(0.5, 0.4, 1.0), size=1.0, location=(-0.15, 4.0, 0.5),
               rotation=(math.radians(90.0), 0.0, 0.0))
    add_object("bar", bpy.ops.mesh.primitive_cube_add, "bar", diffuse("bar", (0.05, 0.25, 0.55)),
               scale=(0.04, 0.04, 1.0), size=1.0, location=(0.04, 1.6, 0.6))
    add_object("sphere", bpy.ops.mesh.primitive_uv_sphere_add, "sphere",
               checker_diffuse("sphere", (0.70, 0.30, 0.20), (0.85, 0.75, 0.35), 6.0, "Generated"),
               radius=0.35, location=(0.55, 7.0, 0.35), segments=96, ring_count=48)
    bpy.ops.object.shade_smooth()

    # HDR points: (x, y, z, strength, colour). 5 px wide in the pinhole
    # picture and 60 to 170 bright, they spread to discs of about 20 px at 1
    # to 2.5 times the card's white.
    points = [
        (-4.2, 30.0, 2.1, 110.0, (1.0, 0.85, 0.6)),
        (-1.4, 36.0, 2.6, 160.0, (1.0, 0.95, 0.9)),
        (-1.7, 24.0, 1.9, 70.0, (0.6, 0.8, 1.0)),
        (2.0, 33.0, 1.6, 130.0, (1.0, 0.7, 0.4)),
        (3.6, 28.0, 2.6, 80.0, (0.9, 1.0, 0.8)),      # cut by the frame's top
        (4.4, 38.0, 0.6, 170.0, (1.0, 0.9, 0.7)),     # at the sphere's edge
        (-3.0, 20.0, 0.2, 60.0, (1.0, 0.5, 0.5)),     # over the floor
        (-1.6, 30.0, 1.25, 120.0, (1.0, 0.9, 0.8)),   # behind the card's top edge
        (0.72, 30.0, 1.6, 120.0, (0.8, 0.9, 1.0)),    # behind the bar
    ]
    for i, (x, y, z, strength, colour) in enumerate(points):
        add_point("point%d" % i, (x, y, z), 2.5, strength, colour)
    sun = bpy.data.lights.new("sun", "SUN")
    sun.energy = 2.5
    sun.angle = math.radians(1.0)
    so = bpy.data.objects.new("sun", sun)
    bpy.context.scene.collection.objects.link(so)
    so.rotation_euler = (math.radians(50.0), 0.0, math.radians(35.0))
    world = bpy.data.worlds.new("world")
    world.use_nodes = True
    world.node_tree.nodes["Background"].inputs["Color"].default_value = (0.25, 0.30, 0.40, 1.0)
    world.node_tree.nodes["Background"].inputs["Strength"].default_value = 0.6
    bpy.context.scene.world = world
    return co


# The CoC law check: points 2.5 px wide at chosen depths, each on its own
# part of a black frame, nothing else in the scene. (depth, x px, y px)
COC_LAW_POINTS = [
    (1.5, 120, 100), (1.8, 360, 100), (2.0, 600, 100), (2.5, 840, 100),
    (3.0, 120, 270), (6.0, 360, 270), (8.0, 600, 270), (12.0, 840, 270),
    (20.0, 120, 440), (40.0, 360, 440), (100.0, 600, 440), (1000.0, 840, 440),
]


def build_coc_law():
    co = add_camera(0.0, 0.0)
    for i, (z, u, v) in enumerate(COC_LAW_POINTS):
        # Through the pinhole, pixel (u, v) at planar depth z lies at
        # x = (u - W/2) * z * pixel, height = -(v - H/2) * z * pixel.
        x = (u - WIDTH / 2.0) * z * PIXEL_AT_1M
        h = -(v - HEIGHT / 2.0) * z * PIXEL_AT_1M
        add_point("point%d" % i, (x, z, h), 2.5, 50.0, (1.0, 1.0, 1.0))
    world = bpy.data.worlds.new("world")
    world.use_nodes = True
    world.node_tree.nodes["Background"].inputs["Strength"].default_value = 0.0
    bpy.context.scene.world = world
    return co


SCENES = {"street": build_street, "coc-law": build_coc_law}
GROUPS = {"street": ["bar", "card", "sphere", "floor", "wall", "points"], "coc-law": ["points"]}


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


def set_up_camera(co, lens):
    cam = co.data
    cam.lens = LENS_MM
    cam.sensor_width = SENSOR_MM
    cam.sensor_fit = "HORIZONTAL"
    cam.clip_start = 0.05
    cam.clip_end = 1000.0
    cam.dof.use_dof = lens is not None
    cam.dof.focus_distance = FOCUS_M
    cam.dof.aperture_fstop = FSTOP
    cam.dof.aperture_blades = BLADES.get(lens or "circle", 0)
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


def meta(scene_name, co):
    scene = bpy.context.scene
    points = []
    for o in bpy.data.objects:
        if o.get("group") != "points":
            continue
        v = world_to_camera_view(scene, co, o.location)
        edge = world_to_camera_view(scene, co, o.location + Vector((o.dimensions.x / 2.0, 0.0, 0.0)))
        points.append({"name": o.name, "x": v.x * WIDTH, "y": (1.0 - v.y) * HEIGHT, "depth": v.z,
                       "radius_px": abs(edge.x - v.x) * WIDTH, "coc_px": coc_px(v.z)})
    return {"scene": scene_name, "width": WIDTH, "height": HEIGHT, "focal_length_mm": LENS_MM,
            "sensor_width_mm": SENSOR_MM, "fstop": FSTOP, "focus_distance_m": FOCUS_M,
            "coc_px_m": coc_px(1e30) * FOCUS_M, "groups": GROUPS[scene_name], "points": points,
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


def render_points_in_rects(scene, scene_name, co, out):
    """The points' light is rendered only where it falls: one border render
    per rectangle (a few percent of the frame), so the samples it needs cost
    what a whole frame of them would cost over twenty times less. Writes each
    crop beside out and out itself as the list of crops (names relative to
    out's folder); outside them the points' light is exactly 0."""
    crops = []
    scene.render.use_border = True
    scene.render.use_crop_to_border = True
    for i, (x0, y0, x1, y1) in enumerate(point_rects(meta(scene_name, co))):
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


def main(argv):
    ap = argparse.ArgumentParser(prog="scene.py")
    ap.add_argument("--scene", required=True, choices=sorted(SCENES))
    ap.add_argument("--item", required=True)
    ap.add_argument("--aperture", choices=sorted(BLADES), default="circle")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--samples", type=int, default=256)
    ap.add_argument("--out", required=True)
    a = ap.parse_args(argv)

    for o in list(bpy.data.objects):
        bpy.data.objects.remove(o)
    co = SCENES[a.scene]()
    scene = bpy.context.scene
    if a.item == "meta":
        set_up_render(scene, 1, 0, a.out)
        set_up_camera(co, None)
        with open(a.out, "w") as f:
            json.dump(meta(a.scene, co), f, indent=1)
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
        render_points_in_rects(scene, a.scene, co, a.out)
        return
    elif a.item.startswith("layer-"):
        group = a.item[len("layer-"):]
        if group not in GROUPS[a.scene]:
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
