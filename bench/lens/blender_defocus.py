# Blender's compositor Defocus node on a picture with its Z, as a peer of the
# lens bench: run inside Blender,
#
#   blender --background --factory-startup --python bench/lens/blender_defocus.py -- \
#       --input IN.exr --output OUT.exr --focal-length MM --sensor-width MM \
#       --focus-distance M --fstop N [--blades N] [--max-blur PX]
#
# The node takes its lens from the scene's camera and turns depth into a
# radius as 0.5 * A * |dof_sp * (1/s - 1/z) - 1| with A = 0.5 * lens /
# (aspect * sensor) / fstop and dof_sp = min(W, H) * 2 * lens / sensor (lens
# and sensor in mm, z and s in scene units, aspect = min(W, H) / max(W, H)).
# That is the thin lens's f^2/(2N) (W/sensor) |1/s - 1/z| when its f-stop is
# the lens's times 1000 / sensor_mm (the node mixes millimetres and metres),
# so the f-stop given here is converted; the "- 1" moves the focus by under
# 1/3000 of a dioptre. The node then blurs the radius map (a Gaussian, keeping
# the smaller radius) and gathers with a flat bokeh image: a circle, or a
# polygon of --blades sides.
import argparse
import sys
import time

import bpy


def main(argv):
    ap = argparse.ArgumentParser(prog="blender_defocus.py")
    ap.add_argument("--input", required=True)
    ap.add_argument("--output", required=True)
    ap.add_argument("--focal-length", type=float, required=True)
    ap.add_argument("--sensor-width", type=float, required=True)
    ap.add_argument("--focus-distance", type=float, required=True)
    ap.add_argument("--fstop", type=float, required=True)
    ap.add_argument("--blades", type=int, default=0)
    ap.add_argument("--max-blur", type=float, default=64.0)
    a = ap.parse_args(argv)

    scene = bpy.context.scene
    for o in list(bpy.data.objects):
        bpy.data.objects.remove(o)
    cam = bpy.data.cameras.new("camera")
    cam.lens = a.focal_length
    cam.sensor_width = a.sensor_width
    cam.sensor_fit = "HORIZONTAL"
    cam.dof.focus_distance = a.focus_distance
    co = bpy.data.objects.new("camera", cam)
    scene.collection.objects.link(co)
    scene.camera = co

    image = bpy.data.images.load(a.input)
    w, h = image.size
    scene.render.resolution_x, scene.render.resolution_y = w, h
    scene.render.resolution_percentage = 100
    scene.render.use_compositing = True
    scene.render.use_sequencer = False
    scene.render.threads_mode = "AUTO"
    scene.view_settings.view_transform = "Standard"
    scene.render.image_settings.file_format = "OPEN_EXR"
    scene.render.image_settings.color_depth = "32"
    scene.render.image_settings.color_mode = "RGBA"
    scene.render.image_settings.exr_codec = "ZIP"
    scene.render.filepath = a.output

    scene.use_nodes = True
    nt = scene.node_tree
    for n in list(nt.nodes):
        nt.nodes.remove(n)
    src = nt.nodes.new("CompositorNodeImage")
    src.image = image
    dof = nt.nodes.new("CompositorNodeDefocus")
    dof.scene = scene
    dof.use_zbuffer = True
    dof.use_preview = False
    dof.use_gamma_correction = False
    dof.blur_max = a.max_blur
    dof.f_stop = a.fstop * 1000.0 / a.sensor_width
    dof.bokeh = {0: "CIRCLE", 3: "TRIANGLE", 4: "SQUARE", 5: "PENTAGON", 6: "HEXAGON", 7: "HEPTAGON",
                 8: "OCTAGON"}[a.blades]
    dof.angle = 0.0
    out = nt.nodes.new("CompositorNodeComposite")
    out.use_alpha = True
    depth = src.outputs.get("Depth") or src.outputs.get("Z")
    if depth is None:
        sys.exit("blender_defocus.py: %s has no depth for the image node (outputs %s)"
                 % (a.input, [s.name for s in src.outputs]))
    nt.links.new(src.outputs["Image"], dof.inputs["Image"])
    nt.links.new(depth, dof.inputs["Z"])
    nt.links.new(dof.outputs["Image"], out.inputs["Image"])

    start = time.monotonic()
    bpy.ops.render.render(write_still=True)
    print("blender_defocus.py: composited in %.3f s" % (time.monotonic() - start))


if __name__ == "__main__":
    main(sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else [])
