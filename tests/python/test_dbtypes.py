"""The DB-API type objects, the `specific` type and the special numbers."""

import pytest

GROUPS = {
    "STRING": {317: "char", 318: "varchar", 319: "text", 320: "nchar", 321: "nvarchar", 322: "ntext"},
    "BINARY": {323: "binary", 324: "varbinary", 325: "image"},
    "NUMBER": {301: "bit", 302: "tinyint", 303: "smallint", 304: "int", 305: "bigint", 306: "decimal",
               307: "smallmoney", 308: "money", 309: "float", 310: "real"},
    "DATETIME": {311: "datetime", 312: "smalldatetime", 313: "date", 314: "time", 315: "datetime2",
                 316: "datetimeoffset", 326: "timestamp"},
    "ROWID": {327: "uniqueidentifier"},
    "SPECIFIC": {},
}


@pytest.mark.parametrize("name", GROUPS)
def test_groups_hold_their_codes_in_order(tessaly, name):
    group = getattr(tessaly, name)
    assert type(group).__name__ == "dbtype" and type(group).__module__ == "tessaly"
    assert group.name == name
    assert list(group.values.items()) == list(GROUPS[name].items())
    assert len(group) == len(GROUPS[name])
    assert list(group) == list(GROUPS[name].items())
    assert str(group) == str(GROUPS[name])
    with pytest.raises(IndexError):
        group[len(group)]
    if len(group):
        assert group[-1] == list(GROUPS[name].items())[-1]


def test_membership_by_code_or_exact_name(tessaly):
    assert 321 in tessaly.STRING and 306 in tessaly.NUMBER and 327 in tessaly.ROWID
    assert 323 not in tessaly.STRING and 328 not in tessaly.NUMBER
    assert "nvarchar" in tessaly.STRING and "NVarchar" not in tessaly.STRING
    for candidate in (321.0, True, None, b"nvarchar"):
        with pytest.raises(tessaly.NotSupportedError, match="^incorrect argument type$"):
            candidate in tessaly.STRING


def test_groups_equal_their_codes(tessaly):
    assert 321 == tessaly.STRING and tessaly.STRING == 321 and not (321 != tessaly.STRING)
    assert tessaly.STRING != 323 and 323 != tessaly.STRING
    assert tessaly.STRING == tessaly.STRING and tessaly.STRING != tessaly.BINARY
    assert tessaly.STRING != "nvarchar" and tessaly.STRING != 321.0
    assert {tessaly.STRING: 1}[tessaly.STRING] == 1
    with pytest.raises(TypeError):
        tessaly.STRING < 321


def test_a_group_made_by_calling_the_type_is_empty(tessaly):
    group = type(tessaly.STRING)()
    assert (group.name, group.values, len(group), str(group), 1 in group, "x" in group) == (None, None, 0, "{}", False, False)
    assert list(group) == []
    with pytest.raises(IndexError):
        group[0]
    with pytest.raises(tessaly.NotSupportedError):
        1.0 in group
    with pytest.raises(AttributeError):
        group.name = "X"


def test_specific_cannot_be_created(tessaly):
    # The type is not a module attribute; the interpreter lists it among object's
    # subclasses.
    found = [t for t in object.__subclasses__() if (t.__module__, t.__name__) == ("tessaly", "specific")]
    assert len(found) == 1
    with pytest.raises(TypeError, match="cannot create"):
        found[0]()


def test_special_numbers(tessaly):
    nan, inf = tessaly.NaN, tessaly.Infinity
    assert nan == nan and nan == type(nan)() and not (nan != nan)
    assert nan != 0 and not (nan == float("nan")) and nan != float("nan")
    assert not (nan < 1) and not (nan >= 1)
    assert inf == inf and inf != type(inf)()
    with pytest.raises(TypeError):
        inf < 1
    neg = -inf
    assert neg is -inf and type(neg).__name__ == "-Infinity" and neg not in vars(tessaly).values()
    with pytest.raises(TypeError):
        -neg
    with pytest.raises(TypeError):
        -nan
    assert len({nan, type(nan)()}) == 1


def test_type_objects_survive_repeated_references(tessaly):
    for _ in range(10000):
        t = type(tessaly.NaN)
        b = type(tessaly.Binary(b""))
        del t, b
    assert type(tessaly.NaN).__name__ == "NaN"
