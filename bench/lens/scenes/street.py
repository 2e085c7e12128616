"""The lens bench's main scene (bench/lens/README.md): an in-focus card, a
near bar over it, a sphere, a floor, a far wall and HDR points. Built inside
Blender by bench/lens/scene.py, which hands build() its helpers as lens."""
import math

import bpy

# Depth groups, each rendered alone for the deep file, near to far.
GROUPS = ["bar", "card", "sphere", "floor", "wall", "points"]


def card_material(lens, name):
    """Fine detail that any blur of the in-focus card would show: a checker of
    1.5 cm squares under waves of a few pixels, on a warm white."""
    def nodes(nt):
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
    return lens.node_material(name, nodes)


def wall_material(lens, name):
    def nodes(nt):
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
    return lens.node_material(name, nodes)


def build(lens):
    """A camera 0.6 m above a checkered floor, looking 2 degrees down at a
    brick wall 40 m away. An in-focus card floats at 4 m, a thin bar at 1.6 m
    crosses its right edge (the largest CoC, 35.7 px), a sphere rests on the
    floor at 7 m with its top against the wall, and HDR points hang between
    20 and 38 m: free ones, and three beside the sphere's, the card's and the
    bar's edges.
    The card and the bar stand upright under a camera tilted 2 degrees: their
    depth varies by under 1 % across them (a CoC of 0.05 px at the card's top
    and bottom)."""
    co = lens.add_camera(0.6, 2.0)

    upright = (math.radians(90.0), 0.0, 0.0)  # a plane facing the camera
    lens.add_object("floor", bpy.ops.mesh.primitive_plane_add, "floor",
                    lens.checker_diffuse("floor", (0.55, 0.52, 0.46), (0.12, 0.12, 0.13), 2.0),
                    scale=(30.0, 50.0, 1.0), size=1.0, location=(0.0, 25.0, 0.0))
    lens.add_object("wall", bpy.ops.mesh.primitive_plane_add, "wall", wall_material(lens, "wall"),
                    scale=(24.0, 8.0, 1.0), size=1.0, location=(0.0, 40.0, 4.0), rotation=upright)
    lens.add_object("card", bpy.ops.mesh.primitive_plane_add, "card", card_material(lens, "card"),
                    scale=(0.5, 0.4, 1.0), size=1.0, location=(-0.15, 4.0, 0.5), rotation=upright)
    lens.add_object("bar", bpy.ops.mesh.primitive_cube_add, "bar", lens.diffuse("bar", (0.05, 0.25, 0.55)),
                    scale=(0.04, 0.04, 1.0), size=1.0, location=(0.04, 1.6, 0.6))
    lens.add_object("sphere", bpy.ops.mesh.primitive_uv_sphere_add, "sphere",
                    lens.checker_diffuse("sphere", (0.70, 0.30, 0.20), (0.85, 0.75, 0.35), 6.0, "Generated"),
                    radius=0.35, location=(0.55, 7.0, 0.35), segments=96, ring_count=48)
    bpy.ops.object.shade_smooth()

    # HDR points: (x, y, z, strength, colour, at an edge). 5 px wide in the
    # pinhole picture and 60 to 170 bright, they spread to discs of about
    # 20 px at 1 to 2.5 times the card's white. Nine are free (nothing near
    # them in front); three lie 3 px clear of a nearer edge in the pinhole
    # picture (the sphere's, the card's, the bar's), whose object then cuts
    # the lens's cone of light: a far disc must not draw over the in-focus
    # card's face, and the near bar's blur covers part of its disc.
    points = [
        (-4.2, 30.0, 2.1, 110.0, (1.0, 0.85, 0.6), False),
        (-1.4, 36.0, 2.6, 160.0, (1.0, 0.95, 0.9), False),
        (-1.7, 24.0, 1.9, 70.0, (0.6, 0.8, 1.0), False),
        (2.0, 33.0, 1.6, 130.0, (1.0, 0.7, 0.4), False),
        (3.6, 28.0, 1.9, 80.0, (0.9, 1.0, 0.8), False),
        (4.436, 38.0, 0.634, 170.0, (1.0, 0.9, 0.7), True),  # by the sphere's edge
        (-3.0, 20.0, 0.2, 60.0, (1.0, 0.5, 0.5), False),    # over the floor
        (-1.6, 30.0, 1.42, 120.0, (1.0, 0.9, 0.8), True),   # over the card's top edge
        (1.21, 30.0, 1.6, 120.0, (0.8, 0.9, 1.0), True),    # by the bar's right edge
        (-3.9, 26.0, 1.0, 90.0, (1.0, 0.8, 0.7), False),
        (2.5, 25.0, 1.5, 100.0, (0.7, 0.9, 1.0), False),
        (5.0, 34.0, 0.15, 150.0, (1.0, 0.95, 0.8), False),  # over the floor's far end
    ]
    for i, (x, y, z, strength, colour, at_edge) in enumerate(points):
        lens.add_point("point%d" % i, (x, y, z), 2.5, strength, colour, at_edge)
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
