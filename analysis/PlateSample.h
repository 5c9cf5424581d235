#pragma once

// One live sample of the plate: forces in newtons, moments, and the centre of pressure
// (-MY/FZ, MX/FZ while FZ exceeds 1 N, else 0). Copied by value.
struct PlateSample
{
    bool connected = false;
    float FX = 0.0f;
    float FY = 0.0f;
    float FZ = 0.0f;
    float MX = 0.0f;
    float MY = 0.0f;
    float MZ = 0.0f;
    float COPx = 0.0f;
    float COPy = 0.0f;
};
