"""Renders on several Python threads at once (the GIL let go while frames
render, as a data loader's threads do), every core or one, and a batch
stopped by Ctrl-C between its frames."""
import os
import signal
import threading
import time

import numpy
import pytest

import defocara

SLIDERS = dict(focal_plane=0.5, max_radius=30.0, thickness=0.05)


def scene(seed, h=160, w=200):
    rng = numpy.random.default_rng(seed)
    image = rng.random((h, w, 4), numpy.float32)
    depth = numpy.fromfunction(lambda y, x: (x / w + y / h) / 2, (h, w), dtype=numpy.float32)
    return image, numpy.roll(depth, seed * 13, axis=1)


def test_threads_rendering_at_once_render_what_each_renders_alone():
    frames = [scene(i) for i in range(8)]
    alone = [defocara.render(image, depth, **SLIDERS, threads=1) for image, depth in frames]
    shared = defocara.Renderer(**SLIDERS)
    results = {}

    def work(i):
        image, depth = frames[i]
        for n in range(3):  # the module's own sessions, and one Renderer's
            results[(i, "render", n)] = defocara.render(image, depth, **SLIDERS)
            results[(i, "renderer", n)] = shared.render(image, depth)
            results[(i, "batch", n)] = shared.render(image[None], depth[None])[0]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 8 * 3 * 3
    for (i, how, n), got in results.items():
        numpy.testing.assert_array_equal(got, alone[i], err_msg=f"thread {i}, {how} {n}")


def test_the_gil_is_let_go_while_frames_render():
    image, depth = scene(1, 512, 512)
    frames, depths = numpy.stack([image] * 6), numpy.stack([depth] * 6)
    renderer = defocara.Renderer(**SLIDERS, threads=1)
    ticks = [0]
    seen = {}

    def render():
        seen["before"] = ticks[0]
        renderer.render(frames, depths)
        seen["after"] = ticks[0]

    t = threading.Thread(target=render)
    t.start()
    while t.is_alive():
        ticks[0] += 1
        time.sleep(0.0005)
    t.join()
    assert seen["after"] > seen["before"], "no other thread ran while the batch rendered"


def test_ctrl_c_stops_a_batch_between_frames():
    image, depth = scene(2, 256, 256)
    frames, depths = numpy.stack([image] * 48), numpy.stack([depth] * 48)
    renderer = defocara.Renderer(**SLIDERS, threads=1)
    start = time.monotonic()
    whole = renderer.render(frames, depths)
    took = time.monotonic() - start
    timer = threading.Timer(took / 8, os.kill, (os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        renderer.render(frames, depths)
    stopped = time.monotonic() - start
    timer.join()
    assert stopped < took * 0.75, f"stopped after {stopped:.3f} s of a {took:.3f} s batch"
    # and renders again as before
    numpy.testing.assert_array_equal(renderer.render(frames[:2], depths[:2]), whole[:2])


def test_one_thread_renders_what_every_core_renders():
    image, depth = scene(3, 300, 400)
    every = defocara.render(image, depth, **SLIDERS)
    numpy.testing.assert_array_equal(defocara.render(image, depth, **SLIDERS, threads=1), every)
    numpy.testing.assert_array_equal(defocara.render(image, depth, **SLIDERS, threads=3), every)


def render_in_a_forked_worker(args):
    image, depth, how = args
    if how == "batch":
        return defocara.Renderer(**SLIDERS).render(image[None], depth[None])[0]
    return defocara.render(image, depth, **SLIDERS, layered=how == "layered")


@pytest.mark.skipif("thread" in os.environ.get("DEFOCARA_SANITIZE", ""),
                    reason="ThreadSanitizer starts no thread after a fork")
def test_a_process_forked_after_rendering_renders_on_its_own_thread():
    # A data loader's workers are forked from a process that has rendered:
    # the host's threads stay behind, the frames render all the same.
    import multiprocessing
    hows = ["frame", "batch", "layered", "frame", "batch", "layered"]
    frames = [scene(i, 96, 128) for i in range(len(hows))]
    want = [defocara.render(image, depth, **SLIDERS, layered=how == "layered")
            for (image, depth), how in zip(frames, hows)]
    with multiprocessing.get_context("fork").Pool(2) as workers:
        got = workers.map_async(render_in_a_forked_worker,
                                [(image, depth, how) for (image, depth), how in zip(frames, hows)]).get(120)
    for i in range(len(hows)):
        numpy.testing.assert_array_equal(got[i], want[i], err_msg=f"frame {i}")
