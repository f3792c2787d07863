// The connect button's two painters: the corona round the emblem and the six lightning bolts
// of the ignition. Both paint on any Cairo context (an image surface in tests, no display).
#pragma once

#include <cairomm/context.h>

#include <utility>
#include <vector>

#include "features/android_auto/home/connect_button_motion.h"

namespace vesk {

// The corona over an area of `width` x `height` (the button plus 48 px on every side), centred
// in it; nothing for an empty area. The layers that do not change from frame to frame (the
// blurred rings, the halo, the colour sweeps) are kept between calls (main loop only), so a
// frame of a steady status costs a few composites; a frame looks the same whatever came before.
// The blurred layers are drawn at half or a quarter of the size.
void paintSolarRim(const Cairo::RefPtr<Cairo::Context>& cr, const CoronaFrame& frame, double width,
                   double height);

// The radius of the wobbling shell at angle `theta` (radians) for the given phase and offset.
double solarShellRadius(double base, double amplitude, double phase, double offset, double theta);

// The closed shell polygon: 145 points, the last repeating the first.
std::vector<std::pair<double, double>> solarShell(double base, double amplitude, double phase,
                                                  double offset);

// The bolts at the spark's progress `v`, centred in the area; nothing unless 0 < v < 1.
void paintIgnitionArc(const Cairo::RefPtr<Cairo::Context>& cr, double v, double width,
                      double height);

// Strength of bolt `i` (0..5) at progress `v`: sin(pi * a) of its delayed local progress.
double ignitionStrength(int i, double v);

// Drops every kept layer, so the next frame draws all of them anew.
void dropKeptCoronaLayers();
// How many times the kept layers were dropped (for tests).
int keptCoronaDrops();

// Tests: whether the still rim lines go through Cairo's outlines instead of being laid directly.
void stillRimLinesByOutlinesForTesting(bool byOutlines);
// Tests: whether a glint sweep is laid only round where it shows (as the app does) or over its
// whole rings.
void ringSweepSectorsForTesting(bool sectors);
// Tests: whether the glow's turning sweeps go through Cairo's turned fetch instead of being laid
// by their angle.
void turnedSweepsByCairoForTesting(bool byCairo);

// Blurs an image surface (ARGB32 or A8) in place, close to a Gaussian of `sigma` pixels (three box
// passes).
void blurSurface(const Cairo::RefPtr<Cairo::ImageSurface>& surface, double sigma);

}  // namespace vesk
