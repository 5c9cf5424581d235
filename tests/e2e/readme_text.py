"""The README's worked examples read from its text, so that the tests run what a reader runs: the
demo's windows, the recipes and the sample session, each with the results the text states."""

import json
import os
import re

REPOSITORY = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
README = os.path.join(REPOSITORY, "README.md")

# "about x" in the README's figures.
ABOUT = 0.05


def readme():
    with open(README, encoding="utf-8") as text:
        return text.read()


def between(text, start, end):
    """The text from the first `start` to the next `end` after it; an error names what is missing."""
    first = text.find(start)
    if first < 0:
        raise AssertionError("the README has no %r" % start)
    last = text.find(end, first + len(start))
    if last < 0:
        raise AssertionError("the README has no %r after %r" % (end, start))
    return text[first:last]


def items(block):
    """The list items "- NAME (`keys`): text" of a block: the name, the keys ("" when none) and
    the text on one line."""
    found = re.findall(r"^- ([A-Z]+)(?: \(`([^`]*)`\))?: (.*?)(?=^- |^\s*$|\Z)", block, re.M | re.S)
    if not found:
        raise AssertionError("no list items in:\n" + block)
    return [(name, keys, " ".join(body.split())) for name, keys, body in found]


class Claim:
    """One figure that a results message must show: "Key" [about|above|below] x [(within d)]."""

    PATTERN = re.compile(r'"(?P<key>\w+)" (?:(?P<kind>about|above|below) )?(?P<value>-?\d+(?:\.\d+)?)'
                         r'(?:[^(,;]*\(within (?P<within>\d+(?:\.\d+)?))?')

    def __init__(self, match):
        self.key = match.group("key")
        self.kind = match.group("kind") or ("within" if match.group("within") else "exactly")
        self.value = float(match.group("value"))
        self.within = float(match.group("within")) if match.group("within") else None

    def __repr__(self):
        if self.kind == "within":
            return '"%s" %g (within %g)' % (self.key, self.value, self.within)
        return '"%s" %s %g' % (self.key, self.kind, self.value)

    def holds(self, actual):
        if self.kind == "about":
            return abs(actual - self.value) <= ABOUT * abs(self.value)
        if self.kind == "above":
            return actual > self.value
        if self.kind == "below":
            return actual < self.value
        if self.kind == "within":
            return abs(actual - self.value) <= self.within
        return actual == self.value


def claims(text):
    return [Claim(match) for match in Claim.PATTERN.finditer(text)]


def find_key(message, key):
    """A key of the message, or of an object in it (the analyses' own maps)."""
    if key in message:
        return message[key]
    for value in message.values():
        if isinstance(value, dict) and key in value:
            return value[key]
    raise AssertionError('no "%s" in %s' % (key, message))


def failed_claims(message, stated):
    return ["%r, but %s" % (claim, find_key(message, claim.key)) for claim in stated
            if not claim.holds(find_key(message, claim.key))]


# The recipes' steps in their order: what the reader does, and what they wait for.
STEP = re.compile(r"`(?P<control>tools/sim-control [^`]+)`(?P<retry> \(refused[^)]*try again\))?"
                  r"|`(?P<request>\{[^`]*\})`"
                  r'|once the subject stands \(STATUS "WeightKG" about (?P<stands>\d+(?:\.\d+)?)\)'
                  r'|once PROGRESS says "(?P<progress>\w+)"'
                  r"|wait (?P<wait>a second|\d+(?:\.\d+)? s)\b"
                  r"|(?P<results>RESULTS)")


def recipe_steps(body):
    """(kind, value) for each step; a RESULTS step holds the claims up to the next step."""
    matches = list(STEP.finditer(body))
    steps = []
    for index, match in enumerate(matches):
        kind = match.lastgroup if match.lastgroup != "retry" else "control"
        if kind == "results":
            end = matches[index + 1].start() if index + 1 < len(matches) else len(body)
            steps.append(("results", claims(body[match.end():end])))
        elif kind == "control":
            steps.append(("retry" if match.group("retry") else "control", match.group("control").split()[1:]))
        elif kind == "request":
            steps.append(("request", json.loads(match.group("request"))))
        elif kind == "wait":
            steps.append(("wait", 1.0 if match.group("wait") == "a second" else float(match.group("wait").split()[0])))
        else:
            steps.append((kind, match.group(kind)))
    return steps


def recipes():
    """[(test type, steps)] in the README's order."""
    return [(name, recipe_steps(body)) for name, _, body in items(between(readme(), "**The recipes**", "\n## "))]


def standing_weight():
    """The weight in kg by which the recipes know that the subject stands."""
    return next(float(value) for _, steps in recipes() for kind, value in steps if kind == "stands")


def demo():
    """The demo's text: its timeline and its windows."""
    return between(readme(), "**The demo**", "**The recipes**")


def first_cycle_weight():
    """The plate's reading in the demo's first cycle and its tolerance, in kg."""
    found = re.search(r"In the first 30 s .*? reads (\d+\.\d+) kg \(within (\d+\.\d+)\)", " ".join(demo().split()))
    if not found:
        raise AssertionError("the demo states no first-cycle weight")
    return float(found.group(1)), float(found.group(2))


class Window:
    """A demo window: a test type, its extra BEGIN keys, the seconds of the cycle to BEGIN at and,
    for a test ended by END, the second to send it."""

    def __init__(self, name, keys, body):
        self.name = name
        self.keys = json.loads("{%s}" % keys)
        begin = re.search(r"BEGIN at (\d+(?:\.\d+)?)–(\d+(?:\.\d+)?) s", body)
        self.first, self.last = float(begin.group(1)), float(begin.group(2))
        end = re.search(r"END at (\d+(?:\.\d+)?) s", body)
        self.end = float(end.group(1)) if end else None
        self.claims = claims(body)
        self.body = body


def demo_windows():
    """Every demo item that has a window (SINGLELEGLANDING has none)."""
    return [Window(name, keys, body) for name, keys, body in items(demo()) if "BEGIN at" in body]


class ShownNumber(float):
    """A number as the README shows it; it matches within one unit of its last digit shown."""

    def __new__(cls, text):
        number = super().__new__(cls, text)
        number.unit = 10.0 ** -len(text.split(".")[1]) if "." in text else 0.0
        return number


def shown(line):
    """A "<" line of the sample session as a pattern: the JSON with its "..." left out."""
    return json.loads(re.sub(r"\.\.\.,\s*|,\s*\.\.\.", "", line), parse_float=ShownNumber)


def matches(expected, actual):
    if isinstance(expected, dict):
        return isinstance(actual, dict) and all(key in actual and matches(value, actual[key])
                                                for key, value in expected.items())
    if isinstance(expected, list):
        return isinstance(actual, list) and len(expected) == len(actual) and all(map(matches, expected, actual))
    if isinstance(expected, ShownNumber):
        return isinstance(actual, (int, float)) and abs(actual - expected) <= expected.unit + 1e-9
    return expected == actual and type(expected) is type(actual)


def sample_session():
    """The sample session: the command, the lines typed and the lines received."""
    block = between(readme(), "    $ tools/talvon-client", "\n\n")
    lines = [line[4:] for line in block.splitlines()]
    typed = [line[2:] for line in lines if line.startswith("> ")]
    received = [line[2:] for line in lines if line.startswith("< ")]
    return lines[0][2:], typed, received
