"""The lens bench's calibrated scene (bench/lens/README.md): far HDR points
in an open sky, an in-focus card, a near bar over its right edge, a sphere
on a floor that runs to the horizon. Built inside Blender by
bench/lens/scene.py, which hands build() its helpers as lens."""
import math

import bpy

# Depth groups, each rendered alone for the deep file, near to far.
GROUPS = ["bar", "card", "sphere", "floor", "points", "sky"]

# The truth's samples, so that its seed-to-seed noise is the truth's
# (47 / 45 / 38 dB over the frame, the bands and the highlights).
SAMPLES = {"lens-base": 192, "lens-points": 16384}


def card_material(lens, name):
    """A checker of 2.5 cm squares on a warm white, under waves of a few
    pixels: detail that any blur of the in-focus card shows."""
    def nodes(nt):
        tc = nt.nodes.new("ShaderNodeTexCoord")
        ck = nt.nodes.new("ShaderNodeTexChecker")
        ck.inputs["Color1"].default_value = (0.85, 0.82, 0.75, 1.0)
        ck.inputs["Color2"].default_value = (0.10, 0.12, 0.18, 1.0)
        ck.inputs["Scale"].default_value = 40.0
        nt.links.new(tc.outputs["Object"], ck.inputs["Vector"])
        wave = nt.nodes.new("ShaderNodeTexWave")
        wave.inputs["Scale"].default_value = 14.0
        wave.inputs["Distortion"].default_value = 3.0
        nt.links.new(tc.outputs["Object"], wave.inputs["Vector"])
        mix = nt.nodes.new("ShaderNodeMixRGB")
        mix.blend_type = "MULTIPLY"
        mix.inputs["Fac"].default_value = 0.3
        nt.links.new(ck.outputs["Color"], mix.inputs["Color1"])
        nt.links.new(wave.outputs["Color"], mix.inputs["Color2"])
        d = nt.nodes.new("ShaderNodeBsdfDiffuse")
        nt.links.new(mix.outputs["Color"], d.inputs["Color"])
        return d.outputs["BSDF"]
    return lens.node_material(name, nodes)


# HDR points: where the pinhole puts them (u, v in pixels from the top-left
# corner), their planar depth (m), strength and colour. 5 px wide in the
# pinhole picture and 9 to 51 bright, they spread to discs of about 22 px
# at a tenth to two thirds of the card's white. Four hang in open sky; the
# others lie where a nearer surface meets their disc: along the in-focus
# card's top and left edges (the card hides the part of the disc over its
# face), beside the near bar (whose blur covers part of the disc) and over
# the sphere's top. Their strengths are the bench's calibration against
# the table (bench/lens/README.md): the card's are dimmest.
POINTS = [
    (60, 40, 60.0, 34.0, (1.0, 0.85, 0.6)),
    (810, 36, 110.0, 51.0, (1.0, 0.9, 0.7)),
    (905, 110, 75.0, 26.0, (1.0, 0.5, 0.5)),
    (70, 130, 100.0, 38.0, (0.8, 0.9, 1.0)),
    (290, 68, 45.0, 9.0, (0.6, 0.8, 1.0)),     # over the card's top edge
    (400, 71, 70.0, 16.0, (1.0, 0.7, 0.4)),     # over the card's top edge
    (200, 100, 80.0, 19.0, (1.0, 0.95, 0.9)),   # by the card's left edge
    (204, 152, 50.0, 12.0, (1.0, 0.8, 0.7)),    # by the card's left edge
    (478, 36, 90.0, 18.0, (0.9, 1.0, 0.8)),     # by the bar's left side
    (614, 64, 55.0, 25.0, (1.0, 0.9, 0.8)),     # by the bar's right side
    (690, 105, 85.0, 34.0, (0.7, 0.9, 1.0)),    # over the sphere's top
    (760, 120, 95.0, 42.0, (1.0, 0.95, 0.8)),   # by the sphere's top right
]
AT_EDGE = tuple(range(4, 12))
CAMERA_HEIGHT_M, PITCH_DOWN_DEG = 0.6, 2.0
SKY = (0.30, 0.38, 0.52)


def through_pinhole(lens, u, v, depth):
    """The world position the pinhole puts at pixel (u, v) and planar depth
    depth: the camera at (0, 0, height) looks along +y, pitched down."""
    p = math.radians(PITCH_DOWN_DEG)
    forward = (0.0, math.cos(p), -math.sin(p))
    up = (0.0, math.sin(p), math.cos(p))
    a = (u - lens.WIDTH / 2.0) * lens.PIXEL_AT_1M * depth
    b = -(v - lens.HEIGHT / 2.0) * lens.PIXEL_AT_1M * depth
    return (a, depth * forward[1] + b * up[1], CAMERA_HEIGHT_M + depth * forward[2] + b * up[2])


def build(lens):
    """A camera 0.6 m above a checkered floor, looking 2 degrees down: the
    floor runs 900 m out under an open sky (the horizon a third of the way
    down the frame). An in-focus card floats at 4 m, a bar 1.6 m away
    crosses its right edge (the largest CoC, 35.7 px), a sphere rests on
    the floor at 7 m, and twelve HDR points hang in the sky 45-110 m away, most
    of them by the card's, the bar's and the sphere's edges
    (CoC 21.7-22.9 px)."""
    co = lens.add_camera(CAMERA_HEIGHT_M, PITCH_DOWN_DEG)

    upright = (math.radians(90.0), 0.0, 0.0)  # a plane facing the camera
    lens.add_object("floor", bpy.ops.mesh.primitive_plane_add, "floor",
                    lens.checker_diffuse("floor", (0.50, 0.47, 0.42), (0.30, 0.29, 0.28), 2.0),
                    scale=(1600.0, 900.0, 1.0), size=1.0, location=(0.0, 450.0, 0.0))
    # The sky the camera sees: a backdrop 1 km away in the world's own
    # colour, seen by the camera only (the world lights the scene), so that
    # the sky has a depth (CoC 23.7 px) and a layer of its own.
    sky = lens.add_object("sky", bpy.ops.mesh.primitive_plane_add, "sky", lens.emission("sky", SKY, 1.0),
                          scale=(1200.0, 700.0, 1.0), size=1.0, location=(0.0, 1000.0, 0.0), rotation=upright)
    sky.visible_diffuse = sky.visible_glossy = sky.visible_transmission = False
    sky.visible_volume_scatter = sky.visible_shadow = False
    lens.add_object("card", bpy.ops.mesh.primitive_plane_add, "card", card_material(lens, "card"),
                    scale=(0.5, 0.4, 1.0), size=1.0, location=(-0.15, 4.0, 0.55), rotation=upright)
    lens.add_object("bar", bpy.ops.mesh.primitive_cube_add, "bar", lens.diffuse("bar", (0.05, 0.25, 0.55)),
                    scale=(0.04, 0.04, 1.0), size=1.0, location=(0.04, 1.6, 0.6))
    lens.add_object("sphere", bpy.ops.mesh.primitive_uv_sphere_add, "sphere",
                    lens.checker_diffuse("sphere", (0.70, 0.30, 0.20), (0.85, 0.75, 0.35), 6.0, "Generated"),
                    radius=0.35, location=(0.55, 7.0, 0.35), segments=96, ring_count=48)
    bpy.ops.object.shade_smooth()

    for i, (u, v, depth, strength, colour) in enumerate(POINTS):
        lens.add_point("point%d" % i, through_pinhole(lens, u, v, depth), 2.5, strength, colour, i in AT_EDGE)
    sun = bpy.data.lights.new("sun", "SUN")
    sun.energy = 3.0
    sun.angle = math.radians(1.0)
    so = bpy.data.objects.new("sun", sun)
    bpy.context.scene.collection.objects.link(so)
    so.rotation_euler = (math.radians(50.0), 0.0, math.radians(35.0))
    world = bpy.data.worlds.new("world")
    world.use_nodes = True
    world.node_tree.nodes["Background"].inputs["Color"].default_value = (*SKY, 1.0)
    world.node_tree.nodes["Background"].inputs["Strength"].default_value = 1.0
    bpy.context.scene.world = world
    return co
