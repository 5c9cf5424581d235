#pragma once

// m/s²: turns a vertical force in newtons into a mass in kilograms.
constexpr double standardGravity = 9.80665;
