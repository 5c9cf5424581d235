#pragma once

// Standard gravity, m/s²: turns a mass in kilograms into a weight in newtons and back.
constexpr double standardGravity = 9.80665;
