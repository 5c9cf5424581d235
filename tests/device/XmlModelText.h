#pragma once
// Helpers for tests of the XML document model: a text that tells two models apart, and random
// models of what the parser can give.

#include "XMLnode.h"

#include <memory>
#include <random>
#include <string>

// Every name, attribute, text and the nesting of element, each text with its length, so that two
// models are equal exactly when their texts are.
std::string modelText(const XMLelement& element);

// An element with random attributes (values of any character 0x20-0xFF), texts and child elements
// (empty ones too) down to a few levels; no two texts side by side and no empty text, as the
// parser never makes them.
std::unique_ptr<XMLelement> randomElement(std::mt19937& random, int depth);
