#!/usr/bin/python3
"""The lens bench's scorer holds its definitions (bench/lens/score.py) on
tiny synthetic pictures: the PSNR's peak and mask, the depth-edge bands'
width on both sides of a step and none on a gentle ramp, the highlight
regions' reach, a point a nearer blur reaches counted apart as well, the
bands keeping the highlights in them. Needs numpy for
/usr/bin/python3; skipped (77) without it."""
import os
import sys
import unittest

try:
    import numpy as np
except ImportError:
    sys.exit(77)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "lens"))
import score  # noqa: E402

# 100 mm at f/0.5 on a 36 mm sensor, 64 px wide, focus 4 m: 17.78 px*m |1/4 - 1/z|.
META = {"width": 64, "height": 48, "focal_length_mm": 100.0, "fstop": 0.5, "sensor_width_mm": 36.0,
        "focus_distance_m": 4.0, "points": []}


class Psnr(unittest.TestCase):
    def test_peak_one_over_the_masked_pixels(self):
        truth = np.zeros((48, 64, 3), np.float32)
        picture = truth + 0.1
        everything = np.ones((48, 64), bool)
        self.assertAlmostEqual(score.psnr(picture, truth, everything), 20.0, places=4)
        picture[:, 32:] = truth[:, 32:]
        left = np.zeros((48, 64), bool)
        left[:, 32:] = True
        self.assertEqual(score.psnr(picture, truth, left), float("inf"))
        self.assertAlmostEqual(score.psnr(picture, truth, everything), 20.0 + 10 * np.log10(2), places=4)


class Bands(unittest.TestCase):
    def band_columns(self, left_depth, right_depth):
        depth = np.full((48, 64), right_depth, np.float32)
        depth[:, :32] = left_depth
        band = score.band_mask(score.coc_map(META, depth))
        self.assertTrue((band == band[0]).all())  # the same in every row
        return list(np.nonzero(band[0])[0])

    def test_both_sides_of_a_step_as_far_as_the_larger_coc(self):
        # 2 m against 4 m: CoC 4.44 px against 0; the edge pixels are
        # columns 31 and 32, the band every column within 4.44 of them.
        self.assertEqual(self.band_columns(2.0, 4.0), list(range(27, 37)))
        # A jump of 2.5 px between small CoCs still takes 3 px each side.
        z = 1.0 / (0.25 - 2.5 / 17.78)
        self.assertEqual(self.band_columns(z, 4.0), list(range(28, 36)))

    def test_no_band_where_the_coc_changes_gently(self):
        # Under 2 px between neighbours, over a CoC of 0 to 9 px: no edge.
        self.assertEqual(self.band_columns(4.0, 4.1), [])
        ramp = np.tile(1.0 / np.linspace(0.25, 0.25 - 9.0 / 17.78, 64), (48, 1)).astype(np.float32)
        self.assertFalse(score.band_mask(score.coc_map(META, ramp)).any())


class Highlights(unittest.TestCase):
    def test_reach_free_or_at_an_edge_and_beside_the_bands(self):
        # Two points in the plane of focus; a nearer strip (2 m, CoC 4.44 px)
        # at columns 56.. reaches the second's region, not the first's.
        meta = dict(META, points=[{"x": 40.5, "y": 10.5, "depth": 4.0, "coc_px": 5.0, "radius_px": 1.0},
                                  {"x": 50.5, "y": 30.5, "depth": 4.0, "coc_px": 3.0, "radius_px": 1.0}])
        depth = np.full((48, 64), 4.0, np.float32)
        depth[:, 56:] = 2.0
        r = score.regions(meta, depth)
        # Pixel centres within CoC + radius + 2 px of the point's.
        within = lambda rad: sum(1 for dy in range(-rad, rad + 1) for dx in range(-rad, rad + 1)  # noqa: E731
                                 if dx * dx + dy * dy <= rad * rad)
        self.assertEqual(int(r["highlights"].sum()), within(8) + within(6))
        self.assertTrue(r["highlights"][10, 48] and not r["highlights"][10, 49])
        self.assertEqual(int(r["edge_highlights"].sum()), within(6))
        self.assertTrue(r["edge_highlights"][30, 56] and not r["edge_highlights"][10, 40])
        self.assertFalse((r["edge_highlights"] & ~r["highlights"]).any())
        # The bands keep the highlights in them: column 52 is both.
        self.assertTrue(r["bands"][30, 52] and r["highlights"][30, 52])
        self.assertTrue(r["bands"][10, 53] and not r["bands"][10, 50])
        # The free points alone, as the table's head counts them.
        self.assertEqual(int(score.highlight_mask(meta, depth, at_edge=False).sum()), within(8))


if __name__ == "__main__":
    unittest.main()
