"""The module's `connection_pool`: defaults, items per pool id, setters and their errors.

Each test uses pool ids of its own: settings live as long as the module."""

import pytest


def test_defaults_and_repr(tessaly):
    pool = tessaly.connection_pool
    text = repr(pool)
    assert text.startswith("<connection_pool object at ")
    assert text.endswith("; enabled=False, min_size = 0, max_size = 100, lifetime = 0, validate = False>")
    assert (pool.enabled, pool.min_size, pool.max_size, pool.lifetime, pool.validate, pool.id) == \
        (False, 0, 100, 0, False, 0)


def test_pool_zero_is_the_pooling_object(tessaly):
    pool = tessaly.connection_pool
    try:
        pool.min_size = 3
        assert pool[0].min_size == 3
        pool[0].min_size = 4
        assert pool.min_size == 4
    finally:
        pool.min_size = 0


@pytest.mark.parametrize("index", [7, 3, -1, 2**31 - 1, -2**31])
def test_items_are_pools_by_id(tessaly, index):
    item = tessaly.connection_pool[index]
    assert item.id == index
    assert (item.min_size, item.max_size, item.lifetime, item.validate) == (0, 100, 0, False)
    assert repr(item).endswith("; min_size = 0, max_size = 100, lifetime = 0>")


def test_item_settings_are_kept_per_id(tessaly):
    a, b = tessaly.connection_pool[11], tessaly.connection_pool[12]
    a.max_size, a.lifetime, a.validate = 5, 60000, True
    assert (b.max_size, b.lifetime, b.validate) == (100, 0, False)
    again = tessaly.connection_pool[11]
    assert (again.max_size, again.lifetime, again.validate) == (5, 60000, True)
    assert again.max_size == 5 and again is not a


@pytest.mark.parametrize("name, value, error, message", [
    ("max_size", -1, "OperationalError", "Invalid value"),
    ("min_size", -1, "OperationalError", "Invalid pool size"),
    ("lifetime", -5, "OperationalError", "Invalid connection lifetime"),
    # Python ints beyond 32 bits are refused, never wrapped (2**32 + 5 would wrap to 5).
    ("max_size", 2**32 + 5, "OperationalError", "Invalid value"),
    ("min_size", 2**31, "OperationalError", "Invalid pool size"),
    ("lifetime", -2**31 - 1, "OperationalError", "Invalid connection lifetime"),
    ("lifetime", 2**70, "OperationalError", "Invalid connection lifetime"),
    ("max_size", "5", "ProgrammingError", "invalid param type"),
    ("max_size", 5.0, "ProgrammingError", "invalid param type"),
    ("max_size", True, "ProgrammingError", "invalid param type"),
    ("validate", 1, "ProgrammingError", "invalid param type"),
    ("validate", None, "ProgrammingError", "invalid param type"),
])
def test_setter_errors_keep_the_old_value(tessaly, name, value, error, message):
    item = tessaly.connection_pool[21]
    before = getattr(item, name)
    with pytest.raises(getattr(tessaly, error)) as info:
        setattr(item, name, value)
    assert str(info.value) == message
    assert getattr(item, name) == before


@pytest.mark.parametrize("name", ["max_size", "validate", "enabled"])
def test_deleting_is_a_wrong_kind(tessaly, name):
    target = tessaly.connection_pool if name == "enabled" else tessaly.connection_pool[22]
    with pytest.raises(tessaly.ProgrammingError, match="invalid param type"):
        delattr(target, name)


def test_enabled_takes_only_bool(tessaly):
    pool = tessaly.connection_pool
    with pytest.raises(tessaly.ProgrammingError, match="invalid param type"):
        pool.enabled = 1
    assert pool.enabled is False
    pool.enabled = True
    try:
        assert "enabled=True" in repr(pool)
    finally:
        pool.enabled = False


def test_zero_and_the_bounds_are_accepted(tessaly):
    item = tessaly.connection_pool[23]
    item.max_size = 0
    item.min_size = 2**31 - 1
    item.lifetime = 2**31 - 1
    assert (item.max_size, item.min_size, item.lifetime) == (0, 2**31 - 1, 2**31 - 1)
    assert not hasattr(item, "enabled")
