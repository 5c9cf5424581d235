#pragma once
// Starting a plate's stream: checksummed frames when the plate and the settings allow them, else
// traditional frames, with the retries and workarounds that older firmware needs.

class CUsbDevice;

// Starts the plate streaming in either format and sets the port up for it; true when it streams.
bool InvokeFILTRD(CUsbDevice& plate);
// Asks for checksummed frames; true when the plate accepted.
bool InvokeFILTRD2(CUsbDevice& plate);
