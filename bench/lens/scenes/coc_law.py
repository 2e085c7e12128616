"""The CoC law check (bench/lens/coc_law.py): points 2.5 px wide at chosen
depths, each on its own part of a black frame, nothing else in the scene.
Built inside Blender by bench/lens/scene.py, which hands build() its helpers
as lens."""
import bpy

GROUPS = ["points"]

# (planar depth in metres, x, y in pixels from the top-left corner)
COC_LAW_POINTS = [
    (1.5, 120, 100), (1.8, 360, 100), (2.0, 600, 100), (2.5, 840, 100),
    (3.0, 120, 270), (6.0, 360, 270), (8.0, 600, 270), (12.0, 840, 270),
    (20.0, 120, 440), (40.0, 360, 440), (100.0, 600, 440), (1000.0, 840, 440),
]


def build(lens):
    co = lens.add_camera(0.0, 0.0)
    for i, (z, u, v) in enumerate(COC_LAW_POINTS):
        # Through the pinhole, pixel (u, v) at planar depth z lies at
        # x = (u - W/2) * z * pixel, height = -(v - H/2) * z * pixel.
        x = (u - lens.WIDTH / 2.0) * z * lens.PIXEL_AT_1M
        h = -(v - lens.HEIGHT / 2.0) * z * lens.PIXEL_AT_1M
        lens.add_point("point%d" % i, (x, z, h), 2.5, 50.0, (1.0, 1.0, 1.0))
    world = bpy.data.worlds.new("world")
    world.use_nodes = True
    world.node_tree.nodes["Background"].inputs["Strength"].default_value = 0.0
    bpy.context.scene.world = world
    return co
