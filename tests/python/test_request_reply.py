"""Request/reply metadata from Python: the correlation id and the user
properties, written and read back."""

import collections
import collections.abc
import math
import re
import types

import pytest

import envelo


class TestCorrelationId:
    def test_empty_until_set_then_read_back(self):
        m = envelo.Envelo()
        assert m.correlation_id == ""
        m.correlation_id = "req-42/ü"
        assert m.correlation_id == "req-42/ü"
        assert envelo.Envelo(correlation_id=b"raw").correlation_id == "raw"


class PairsMapping(collections.abc.Mapping):
    """A Mapping written in Python, whose items() may give what it is told."""

    def __init__(self, data, items=None):
        self.data, self.given = dict(data), items

    def __getitem__(self, key):
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)

    def items(self):
        return self.given if self.given is not None else self.data.items()


class TestUserProperties:
    def test_values_read_back_without_the_content_type(self):
        m = envelo.Envelo(json={"a": 1})
        m.update_user_properties({"app": "svc", "n": -5, "big": 2**63 - 1, "f": 1.5, "ok": True,
                                  "bytes_blob": b"\xff\x01"})
        assert m.user_properties == {"app": "svc", "n": -5, "big": 2**63 - 1, "f": 1.5, "ok": 1,
                                     "bytes_blob": b"\xff\x01"}
        assert m.content_type == "json" and m.json == {"a": 1}
        assert envelo.Envelo().user_properties == {}

    @pytest.mark.own_library(
        "writes a second value under one name: our library replaces the field, another may keep the first",
        duplicates="first",
    )
    def test_an_update_replaces_values_and_keeps_the_others(self):
        m = envelo.Envelo()
        m.update_user_properties({"a": 1, "b": "x"})
        m.update_user_properties({"a": "now text"})
        assert m.user_properties == {"a": "now text", "b": "x"}

    def test_the_dict_is_a_new_one(self):
        m = envelo.Envelo()
        m.update_user_properties({"a": 1})
        m.user_properties["a"] = 2
        assert m.user_properties == {"a": 1}

    @pytest.mark.parametrize(
        ("mapping", "text"),
        [
            ({"ct": "json"}, "user property 'ct': the content type is written through content_type"),
            ({"x": None}, "values are str, int, float or bool, not NoneType"),
            ({"x": [1]}, "values are str, int, float or bool, not list"),
            ({"x": b"ab"}, "bytes go only under names that begin with \"bytes\""),
            ({"bytes_x": "text"}, "a name that begins with \"bytes\" holds bytes"),
            ({1: "a"}, "user property names must be str, not int"),
            ({"a\0b": 1}, "user property names hold no NUL character"),
            ({"x": 2**64}, "an int must fit in 64 bits"),
            ({"x": "a\0b"}, "a value holds no NUL character"),
            ({"bytes_x": b"a\0"}, "a value holds no NUL character"),
            ({"x": "\ud800"}, "text that UTF-8 can encode"),
        ],
    )
    def test_refused_entries_change_nothing(self, mapping, text):
        m = envelo.Envelo()
        m.update_user_properties({"kept": 1})
        before = str(m)
        with pytest.raises(ValueError, match=re.escape(text)):
            m.update_user_properties({"first": "would be added", **mapping})
        assert str(m) == before and m.user_properties == {"kept": 1}

    @pytest.mark.parametrize(
        "mapping",
        [
            collections.UserDict({"a": 1, "s": "t"}),
            collections.ChainMap({"a": 1}, {"a": 9, "s": "t"}),
            types.MappingProxyType({"a": 1, "s": "t"}),
            PairsMapping({"a": 1, "s": "t"}),
        ],
        ids=["UserDict", "ChainMap", "MappingProxyType", "abc.Mapping"],
    )
    def test_any_mapping_is_taken(self, mapping):
        m = envelo.Envelo()
        m.update_user_properties(mapping)
        assert m.user_properties == {"a": 1, "s": "t"}

    @pytest.mark.parametrize(
        ("argument", "text"),
        [
            ([("a", 1)], "takes a mapping, not list"),
            ("ab", "takes a mapping, not str"),
            (None, "takes a mapping, not NoneType"),
            (PairsMapping({"a": 1}, items=[("a", 1, 2)]), "entry of type tuple is not a (name, value) pair"),
            (PairsMapping({"a": 1}, items=[("a",)]), "entry of type tuple is not a (name, value) pair"),
            (PairsMapping({"a": 1}, items=["ab"]), "entry of type str is not a (name, value) pair"),
            (PairsMapping({"a": 1}, items=[["a", 1]]), "entry of type list is not a (name, value) pair"),
            (PairsMapping({"a": 1}, items=[7]), "entry of type int is not a (name, value) pair"),
        ],
        ids=["list", "str", "None", "3-tuple", "1-tuple", "str-item", "list-item", "int-item"],
    )
    def test_anything_else_is_refused_and_changes_nothing(self, argument, text):
        m = envelo.Envelo()
        m.update_user_properties({"kept": 1})
        with pytest.raises(TypeError, match=re.escape(text)):
            m.update_user_properties(argument)
        assert m.user_properties == {"kept": 1}

    @pytest.mark.parametrize(
        ("update", "text"),
        [
            ({"added": 2, "x" * 65535: 3}, "'added' written before it stay"),
            ({"kept": 5, "x" * 65535: 3}, None),
            ({"kept": "now text", "other": 2.5, "x" * 65535: 3}, "'other' written before it stay"),
        ],
        ids=["new-name-stays", "existing-name-put-back", "both"],
    )
    def test_a_refused_add_puts_back_the_earlier_values(self, update, text):
        m = envelo.Envelo()
        m.update_user_properties({"kept": 1, "s": "x"})
        with pytest.raises(ValueError, match="refused by the client library") as refused:
            m.update_user_properties(update)
        stays = {name: update[name] for name in update if name not in ("kept", "x" * 65535)}
        assert m.user_properties == {"kept": 1, "s": "x", **stays}
        if text is None:
            assert "stay" not in str(refused.value)
        else:
            assert text in str(refused.value)

    @pytest.mark.own_library("our library replaces a field when an add names one its user-property map holds")
    @pytest.mark.parametrize("values", [(1, 2), (1, 0), (0, 0)])
    def test_a_value_held_already_and_a_name_given_twice_read_back(self, values):
        class NameTwice(dict):
            def items(self):
                return [("a", value) for value in values]

        m = envelo.Envelo()
        m.update_user_properties({"nan": math.nan, "a": 0})
        size = len(str(m))
        m.update_user_properties({"nan": math.nan})
        m.update_user_properties(NameTwice(a=values[-1]))
        properties = m.user_properties
        assert len(str(m)) == size and math.isnan(properties["nan"]) and properties["a"] == values[-1]

    @pytest.mark.own_library("our library replaces a field when an add names one its user-property map holds")
    def test_many_updates_of_the_same_names_keep_one_field_each(self):
        m = envelo.Envelo()
        m.update_user_properties({"seq": 0, "who": "w"})
        size = len(str(m))
        for i in range(100_000):
            m.update_user_properties({"seq": i % 10, "who": "w"})
        m.update_user_properties({"seq": 0})
        assert len(str(m)) == size and m.user_properties == {"seq": 0, "who": "w"}
