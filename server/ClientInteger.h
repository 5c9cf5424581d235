#pragma once

#include <QVariant>
#include <climits>
#include <optional>

// A number a client sent, as the integer it is: numbers of any type and texts holding an integer
// convert as Qt converts them (a fraction rounds), but a value outside [low, high] is refused
// instead of being narrowed to an int. Missing values, booleans and texts that hold no integer
// are refused.
std::optional<int> clientInteger(const QVariant& value, int low = INT_MIN, int high = INT_MAX);

// As clientInteger over the whole int range, but a number beyond it gives INT_MAX or INT_MIN, the
// end it passed, for settings where a huge value means "as much as there is".
std::optional<int> clientIntegerSaturated(const QVariant& value);
