"""The canonical form of a JSON value that the C++ tests compute from a value tree
(tests/json/JsonTestUtil.h, Canonical): null "n", true "t", false "f", integers
"i<digits>", floats "d<%.17g>", strings "s<hex of UTF-8>", arrays "[a,b]", objects
"{<hex name>:v,...}" in dict order. Lone surrogates become U+FFFD, as in the reader."""


def utf8(text):
    # A lone surrogate cannot be UTF-8: it becomes U+FFFD, as the reader makes it.
    return text.encode("utf-16", "surrogatepass").decode("utf-16", "replace").encode("utf-8")


def canonical(value):
    if value is None:
        return "n"
    if value is True:
        return "t"
    if value is False:
        return "f"
    if isinstance(value, int):
        return "i%d" % value
    if isinstance(value, float):
        return "d" + ("%.17g" % value)
    if isinstance(value, str):
        return "s" + utf8(value).hex()
    if isinstance(value, list):
        return "[" + ",".join(canonical(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ",".join(utf8(k).hex() + ":" + canonical(v) for k, v in value.items()) + "}"
    raise TypeError(type(value))
