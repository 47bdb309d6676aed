"""Request/reply metadata from Python: the correlation id and the user
properties, written and read back."""

import math
import re

import pytest

import envelo


class TestCorrelationId:
    def test_empty_until_set_then_read_back(self):
        m = envelo.Envelo()
        assert m.correlation_id == ""
        m.correlation_id = "req-42/ü"
        assert m.correlation_id == "req-42/ü"
        assert envelo.Envelo(correlation_id=b"raw").correlation_id == "raw"


class TestUserProperties:
    def test_values_read_back_without_the_content_type(self):
        m = envelo.Envelo(json={"a": 1})
        m.update_user_properties({"app": "svc", "n": -5, "big": 2**63 - 1, "f": 1.5, "ok": True,
                                  "bytes_blob": b"\xff\x01"})
        assert m.user_properties == {"app": "svc", "n": -5, "big": 2**63 - 1, "f": 1.5, "ok": 1,
                                     "bytes_blob": b"\xff\x01"}
        assert m.content_type == "json" and m.json == {"a": 1}
        assert envelo.Envelo().user_properties == {}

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

    def test_only_a_mapping_is_taken(self):
        with pytest.raises(TypeError, match="takes a mapping, not list"):
            envelo.Envelo().update_user_properties([("a", 1)])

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
