"""The binary value type."""

import array
import ctypes

import pytest


def test_made_from_text_bytes_and_buffers(tessaly):
    cases = [
        ("abc", b"abc"),
        ("a\x00b", b"a\x00b"),
        ("日本", "日本".encode()),
        (b"a\x00b", b"a\x00b"),
        (bytearray(b"xy"), b"xy"),
        (array.array("h", [1, 2]), array.array("h", [1, 2]).tobytes()),
        (memoryview(b"abcd")[1:3], b"bc"),
        (tessaly.Binary(b"q"), b"q"),
        (b"", b""),
    ]
    for source, expected in cases:
        value = tessaly.Binary(source)
        assert type(value) is tessaly.binary
        assert value.value == expected and type(value.value) is bytes
        assert value == expected and value == tessaly.binary(expected)


def test_compares_with_text_by_its_whole_utf8_form(tessaly):
    value = tessaly.Binary("abc")
    assert value == "abc" and value == b"abc" and not (value != "abc")
    assert tessaly.Binary("a\x00b") != "a" and tessaly.Binary("a\x00b") == "a\x00b"
    assert value != "abd" and value != b"ab" and not (value == 5) and value != None  # noqa: E711
    assert value != "\udc80"
    for other in (value, b"abc", "abc"):
        with pytest.raises(TypeError):
            value < other


def test_holds_a_copy(tessaly):
    source = bytearray(b"abc")
    numbers = array.array("b", [1, 2])
    value, copy = tessaly.Binary(source), tessaly.Binary(numbers)
    source[0] = ord("z")
    numbers[0] = 9
    assert value.value == b"abc" and copy.value == b"\x01\x02"


def test_constructor_arguments(tessaly):
    for args, kwargs in (((), {}), ((b"a", b"b"), {}), ((b"a",), {"value": b"b"})):
        with pytest.raises(tessaly.ProgrammingError, match="^incorrect number of arguments$"):
            tessaly.binary(*args, **kwargs)
    assert tessaly.binary(value=b"k").value == b"k"
    with pytest.raises(TypeError):
        tessaly.binary(data=b"k")
    for bad in (None, 5, 1.5, [1]):
        with pytest.raises(BufferError, match="^incorrect argument type$"):
            tessaly.Binary(bad)
    with pytest.raises(UnicodeEncodeError):
        tessaly.Binary("\udc80")


def test_failed_assignment_leaves_it_empty(tessaly):
    value = tessaly.Binary(b"abc")
    with pytest.raises(BufferError, match="incorrect argument type"):
        value.value = None
    assert value.value is None and str(value) == "b''" and repr(value).endswith("value=b''>")
    assert value == b"" and bytes(memoryview(value)) == b""
    value.value = "xyz"
    assert value.value == b"xyz"
    with pytest.raises(TypeError):
        del value.value
    assert value.value == b"xyz"


def test_text_forms(tessaly):
    value = tessaly.Binary(b"a'\x00")
    assert str(value) == repr(b"a'\x00")
    assert repr(value) == f"<tessaly.binary object at {hex(id(value))}; value={b'a' + bytes([39, 0])!r}>"


def test_buffer_is_read_only_and_outlives_a_new_value(tessaly):
    value = tessaly.Binary(b"abc")
    view = memoryview(value)
    assert view.readonly and view.tobytes() == b"abc" and view.ndim == 1 and view.itemsize == 1
    value.value = b"other"
    assert view.tobytes() == b"abc"
    with pytest.raises(TypeError):
        view[0] = 1
    with pytest.raises((TypeError, BufferError)):
        ctypes.c_char.from_buffer(value)


def test_objects_made_without_init_behave_as_empty(tessaly):
    empty = tessaly.binary.__new__(tessaly.binary)
    assert empty.value is None and empty == b"" and empty != b"x" and bytes(memoryview(empty)) == b""
    assert tessaly.Binary(empty).value == b""

    class Sub(tessaly.binary):
        pass

    made = Sub(b"abc")
    assert type(made) is tessaly.binary and made.value is None


def test_unhashable_because_the_value_can_change(tessaly):
    with pytest.raises(TypeError):
        hash(tessaly.Binary(b"a"))
