"""What a Python user expects of the package: readable values, bytes-like
bodies, errors that name the property, docstrings and a version."""

import copy
import inspect
import pickle
import re

import pytest

import envelo
from conftest import received_destination, rewrites_content_type


class TestDestination:
    @pytest.mark.parametrize(
        ("dest", "text"),
        [
            (envelo.Destination("orders/new"), "Destination('orders/new', DestinationType.Topic)"),
            (envelo.Destination("q", envelo.QueueTemp), "Destination('q', DestinationType.QueueTemp)"),
            (envelo.Destination("it's", envelo.Null), 'Destination("it\'s", DestinationType.Null)'),
        ],
    )
    def test_repr_reads_back(self, dest, text):
        assert repr(dest) == text
        again = eval(text, {"Destination": envelo.Destination, "DestinationType": envelo.DestinationType})
        assert again == dest

    def test_a_received_type_code_with_no_member_shows_as_an_int(self):
        d = received_destination("x", 9)
        assert d.dest_type == 9 and type(d.dest_type) is int
        assert repr(d) == "Destination('x', 9)"

    def test_compares_by_value_and_is_unhashable(self):
        a, b = envelo.Destination("a"), envelo.Destination("a", envelo.Topic)
        assert a == b and not (a != b)
        assert a != envelo.Destination("a", envelo.Queue) and a != envelo.Destination("b")
        assert a != "a" and a != None  # noqa: E711
        with pytest.raises(TypeError, match="unhashable"):
            hash(a)
        b.dest = "c"  # fields stay writable
        assert a != b

    @pytest.mark.parametrize(
        ("args", "kwargs", "text"),
        [
            ((), {}, "Destination() missing required argument 'dest' (pos 1)"),
            (("a", envelo.Queue, 1), {}, "Destination() takes at most 2 arguments (3 given)"),
            (("a",), {"dest": "b"}, "Destination() got multiple values for argument 'dest'"),
            (("a",), {"type": envelo.Queue}, "Destination() got an unexpected keyword argument 'type'"),
        ],
    )
    def test_arguments_bind_as_python_binds_them(self, args, kwargs, text):
        with pytest.raises(TypeError, match=f"^{re.escape(text)}$"):
            envelo.Destination(*args, **kwargs)

    def test_keywords_subclasses_and_deletion(self):
        assert envelo.Destination(dest_type=envelo.Queue, dest="q") == envelo.Destination("q", envelo.Queue)

        class Named(envelo.Destination):
            def __init__(self, name):
                super().__init__("apps/" + name, dest_type=envelo.Queue)

        named = Named("billing")
        assert type(named) is Named and (named.dest, named.dest_type) == ("apps/billing", envelo.Queue)
        m = envelo.Envelo(dest=named)
        assert m.dest == named and type(m.dest) is envelo.Destination
        blank = envelo.Destination.__new__(envelo.Destination)
        assert (blank.dest, blank.dest_type) == ("", envelo.Topic)
        with pytest.raises(AttributeError, match="has no deleter"):
            del named.dest

    def test_message_destinations_compare_to_what_was_set(self):
        m = envelo.Envelo()
        m.dest = envelo.Destination("orders/new", envelo.Queue)
        assert m.dest == envelo.Destination("orders/new", envelo.Queue)


@pytest.mark.parametrize(
    "value",
    [b"payload", bytearray(b"payload"), memoryview(b"payload"), memoryview(b"xpayloadx")[1:-1]],
    ids=["bytes", "bytearray", "memoryview", "memoryview-slice"],
)
def test_body_accepts_any_contiguous_bytes_like_object(value):
    m = envelo.Envelo()
    m.body = value
    assert m.body == b"payload" and type(m.body) is bytes


def test_body_is_a_copy_of_a_bytearray():
    source = bytearray(b"before")
    m = envelo.Envelo()
    m.body = source
    source[:] = b"after!"
    assert m.body == b"before"


@pytest.mark.parametrize(
    ("prop", "value", "text"),
    [
        ("cos", "1", "cos must be an int from 0 to 4294967295, not str"),
        ("cos", -1, "cos must be an int from 0 to 4294967295, not -1"),
        ("dest", "orders", "dest must be a Destination, not str"),
        ("reply2", None, "reply2 must be a Destination, not NoneType"),
        ("delivery_mode", "16", "delivery_mode must be a DeliveryMode or an int, not str"),
        ("delivery_mode", True, "delivery_mode must be a DeliveryMode or an int, not bool"),
        ("delivery_mode", envelo.Queue, "delivery_mode must be a DeliveryMode or an int, not DestinationType"),
        ("elide", "yes", "elide must be a bool, not str"),
        ("is_reply", [], "is_reply must be a bool, not list"),
        ("content_type", 5, "content_type must be str or bytes, not int"),
        ("json", [1], "json must be a dict, not list"),
        ("msgpack", None, "msgpack must be a dict, not NoneType"),
        ("body", "text", "body must be a bytes-like object (bytes, bytearray, contiguous memoryview), not str"),
        ("body", memoryview(b"abcd")[::2], "not a non-contiguous memoryview"),
    ],
)
def test_refused_types_name_the_property(prop, value, text):
    m = envelo.Envelo()
    m.json = {"keep": 1}
    before = str(m)
    with pytest.raises(TypeError) as caught:
        setattr(m, prop, value)
    assert text in str(caught.value)
    assert "incompatible" not in str(caught.value) and "Envelo" not in str(caught.value)
    assert str(m) == before


@pytest.mark.parametrize("prop", [pytest.param("content_type", marks=rewrites_content_type), "correlation_id"])
@pytest.mark.parametrize(
    ("value", "error", "text"),
    [
        (5, TypeError, "must be str or bytes, not int"),
        ("a\0b", ValueError, "embedded null character"),
        (b"\xff", ValueError, "must be UTF-8 text, not bytes that are not UTF-8"),
        ("\ud800", ValueError, "must be text that UTF-8 can encode"),
    ],
)
def test_text_properties_refuse_what_cannot_be_read_back(prop, value, error, text):
    m = envelo.Envelo(**{prop: "kept"})
    before = str(m)
    with pytest.raises(error, match=re.escape(text)):
        setattr(m, prop, value)
    assert getattr(m, prop) == "kept" and str(m) == before
    setattr(m, prop, "caf\xe9".encode())
    assert getattr(m, prop) == "caf\xe9"


def test_destination_names_must_be_utf8():
    with pytest.raises(ValueError, match="dest must be UTF-8 text"):
        envelo.Destination(b"\xffq")
    d = envelo.Destination("q")
    with pytest.raises(ValueError, match="dest must be UTF-8 text"):
        d.dest = b"\xc3"
    assert d.dest == "q"


@pytest.mark.parametrize(
    ("attr", "value", "text"),
    [("dest", 1, "dest must be str or bytes, not int"), ("dest_type", 1.0, "dest_type must be a DestinationType or an int, not float")],
)
def test_destination_fields_name_what_they_accept(attr, value, text):
    with pytest.raises(TypeError, match=f"^{re.escape(text)}$"):
        setattr(envelo.Destination("d"), attr, value)


class KeywordSubclass(envelo.Envelo):
    """A subclass whose __init__ passes its keywords on to Envelo's."""

    def __init__(self, *args, **headers):
        super().__init__(*args, **headers)


class TestIntsWhereEnumsGo:
    """A code read from a received message writes back: an int stands for the
    member of its value, and any other code in range reaches the library."""

    @pytest.mark.parametrize(("value", "member"), [(16, envelo.Persistent), (0, envelo.Direct), (32, envelo.NonPersistent)])
    def test_an_int_equal_to_a_member_is_that_member(self, value, member):
        request = envelo.Envelo(delivery_mode=value)
        assert request.delivery_mode is member
        reply = envelo.Envelo()
        reply.delivery_mode = int(request.delivery_mode)
        assert reply.delivery_mode is member

    def test_a_destination_type_may_be_an_int(self):
        d = envelo.Destination("q", 1)
        assert d == envelo.Destination("q", envelo.Queue) and d.dest_type is envelo.Queue
        d.dest_type = 0
        assert d.dest_type is envelo.Topic
        assert envelo.Envelo(dest=envelo.Destination("q", 1)).dest.dest_type is envelo.Queue

    @pytest.mark.parametrize(
        ("prop", "value", "written"),
        [
            ("delivery_mode", 1, 1),
            ("delivery_mode", 2**32 - 1, 2**32 - 1),
            ("dest", envelo.Destination("q", 9), envelo.Destination("q", 9)),
            ("reply2", envelo.Destination("q", -7), envelo.Destination("q", -7)),
        ],
    )
    def test_a_code_without_a_member_is_the_library_s_to_refuse(self, prop, value, written):
        m = envelo.Envelo(delivery_mode=envelo.Persistent, dest=envelo.Destination("kept"), reply2=envelo.Destination("r"))
        before = str(m)
        try:
            setattr(m, prop, value)
        except ValueError as refused:
            assert f"{prop} " in str(refused) and "refused by the client library" in str(refused)
            assert str(m) == before
        else:
            assert getattr(m, prop) == written

    @pytest.mark.parametrize(
        ("value", "text"),
        [
            (2**32, "delivery_mode must be from 0 to 4294967295, not 4294967296"),
            (-1, "delivery_mode must be from 0 to 4294967295, not -1"),
        ],
    )
    def test_an_int_out_of_range_is_refused_before_the_library(self, value, text):
        m = envelo.Envelo(delivery_mode=envelo.Persistent)
        with pytest.raises(ValueError, match=f"^{re.escape(text)}$"):
            m.delivery_mode = value
        assert m.delivery_mode is envelo.Persistent


def test_bool_properties_take_what_python_takes_for_truth():
    m = envelo.Envelo()
    for value, expected in ((1, True), (0.0, False), (None, False), (True, True)):
        m.elide = value
        assert m.elide is expected


def test_everything_public_is_documented():
    assert envelo.__doc__.strip()
    for cls in (envelo.Envelo, envelo.Destination, envelo.DestinationType, envelo.DeliveryMode):
        assert cls.__doc__ and cls.__doc__.strip(), cls
    for name in ("dest", "reply2", "is_reply", "is_request", "is_p2p", "delivery_mode", "content_type", "elide",
                 "cos", "json", "msgpack", "body"):
        assert getattr(envelo.Envelo, name).__doc__.strip(), name
    for name in ("dest", "dest_type"):
        assert getattr(envelo.Destination, name).__doc__.strip(), name
    assert "MemoryError" in envelo.Envelo.__init__.__doc__
    assert "dest_type" in envelo.Destination.__init__.__doc__


def test_version_is_the_projects():
    import tomllib
    from pathlib import Path

    pyproject = Path(__file__).resolve().parents[2] / "pyproject.toml"
    assert envelo.__version__ == tomllib.loads(pyproject.read_text())["project"]["version"]


class TestSmallThingsAUserMeetsAtOnce:
    def test_a_destination_copies_and_pickles_but_stays_unhashable(self):
        d = envelo.Destination("orders/new", envelo.Queue)
        for again in (copy.copy(d), copy.deepcopy(d), pickle.loads(pickle.dumps(d))):
            assert again == d and again is not d
        odd = pickle.loads(pickle.dumps(received_destination("x", 9)))
        assert odd.dest_type == 9
        with pytest.raises(TypeError, match="unhashable"):
            hash(copy.copy(d))

    @pytest.mark.parametrize(
        ("state", "error", "text"),
        [
            (("a", 2**40), ValueError, "dest_type must be from -2147483648 to 2147483647, not 1099511627776"),
            (("a", -(2**31) - 1), ValueError, "dest_type must be from -2147483648 to 2147483647, not -2147483649"),
            (("a", "x"), TypeError, "dest_type must be a DestinationType or an int, not str"),
            (("a",), ValueError, "a Destination's state is (dest, dest_type)"),
        ],
    )
    def test_a_refused_pickle_state_names_the_field(self, state, error, text):
        d = envelo.Destination.__new__(envelo.Destination)
        with pytest.raises(error, match=f"^{re.escape(text)}$"):
            d.__setstate__(state)

    @pytest.mark.parametrize(
        ("args", "text"),
        [
            (("q", "1"), "dest_type must be a DestinationType or an int, not str"),
            ((None,), "dest must be str or bytes, not NoneType"),
        ],
    )
    def test_a_refused_destination_says_what_it_takes(self, args, text):
        with pytest.raises(TypeError, match=f"^{re.escape(text)}$"):
            envelo.Destination(*args)

    @pytest.mark.parametrize("name", ["is_request", "is_p2p", "user_properties"])
    def test_read_only_properties_name_themselves(self, name):
        with pytest.raises(AttributeError, match=f"^property '{name}' of 'Envelo' object has no setter$"):
            setattr(envelo.Envelo(), name, 1)

    @rewrites_content_type
    def test_keywords_set_every_writable_property_content_type_last(self):
        m = envelo.Envelo(dest=envelo.Destination("orders/new"), reply2=envelo.Destination("r", envelo.Queue),
                          delivery_mode=envelo.Persistent, cos=3, elide=True, is_reply=False,
                          correlation_id="c-1", json={"id": 1}, content_type="application/json")
        assert (m.dest.dest, m.reply2.dest, m.delivery_mode, m.cos, m.elide, m.is_reply, m.correlation_id) == (
            "orders/new", "r", envelo.Persistent, 3, True, False, "c-1")
        assert m.content_type == "application/json" and m.json == {"id": 1}

    @pytest.mark.parametrize(
        ("kwargs", "error", "text"),
        [
            ({"json": {}, "body": b""}, TypeError, "at most one of body, json and msgpack"),
            ({"colour": 1}, TypeError, "unexpected keyword argument 'colour'"),
            ({"cos": 0}, ValueError, "cos must be 1 to 3, not 0"),
            ({"dest": "orders"}, TypeError, "dest must be a Destination, not str"),
        ],
    )
    @pytest.mark.parametrize("cls", [envelo.Envelo, KeywordSubclass], ids=["Envelo", "subclass"])
    def test_keyword_errors_are_the_setters(self, cls, kwargs, error, text):
        with pytest.raises(error, match=re.escape(text)):
            cls(**kwargs)
        with pytest.raises(TypeError, match="keyword arguments only"):
            cls(envelo.Destination("x"))

    def test_an_exception_a_value_raises_comes_through_as_it_is(self):
        class Faulty:
            def __index__(self):
                raise ZeroDivisionError("from __index__")

        with pytest.raises(ZeroDivisionError, match="from __index__"):
            envelo.Envelo(cos=Faulty())

    @pytest.mark.parametrize("cls", [envelo.Envelo, KeywordSubclass, type("Plain", (envelo.Envelo,), {})])
    def test_subclasses_take_the_same_keywords(self, cls):
        m = cls(cos=3, json={"id": 1})
        assert type(m) is cls and m.cos == 3 and m.json == {"id": 1}
        assert cls().cos == 1


class TestTheMessageClass:
    """envelo.Envelo as the language sees it: its help, its argument errors,
    its objects made without __init__, weak references and deletion."""

    def test_help_shows_every_property_with_its_docstring(self):
        import pydoc

        text = pydoc.render_doc(envelo.Envelo, renderer=pydoc.plaintext)
        for name, value in vars(envelo.Envelo).items():
            if inspect.isgetsetdescriptor(value):
                first = value.__doc__.split(". ")[0].split(";")[0]
                assert f"{name}\n" in text and first in text, name
        for method in ("to_dict", "from_dict", "update_user_properties"):
            assert inspect.signature(getattr(envelo.Envelo, method)).parameters, method

    @pytest.mark.parametrize(
        ("call", "text"),
        [
            (lambda m: m.from_dict({}), "from_dict() missing required argument 'content_type' (pos 2)"),
            (lambda m: m.from_dict({}, "json", 1), "from_dict() takes 2 arguments (3 given)"),
            (lambda m: m.from_dict({}, "json", d={}), "from_dict() got multiple values for argument 'd'"),
            (lambda m: m.from_dict(d={}, ct="json"), "from_dict() got an unexpected keyword argument 'ct'"),
            (lambda m: m.update_user_properties(), "update_user_properties() missing required argument 'mapping'"),
            (lambda m: m.to_dict(1), "to_dict() takes no arguments (1 given)"),
            (lambda m: m.__deepcopy__(), "__deepcopy__() missing required argument 'memo'"),
        ],
    )
    def test_methods_bind_arguments_as_python_does(self, call, text):
        with pytest.raises(TypeError, match=re.escape(text)):
            call(envelo.Envelo())

    def test_keyword_arguments_reach_the_methods(self):
        m = envelo.Envelo()
        m.from_dict(content_type="json", d={"id": 1})
        m.update_user_properties(mapping={"a": 1})
        assert m.to_dict() == {"id": 1} and m.user_properties == {"a": 1}

    def test_a_message_made_without_init_is_a_message(self):
        for cls in (envelo.Envelo, KeywordSubclass):
            m = cls.__new__(cls)
            assert m.cos == 1 and m.body == b"" and m.content_type == ""
            m.json = {"id": 1}
            assert m.json == {"id": 1}

    def test_init_again_sets_the_given_headers_on_the_same_message(self):
        m = envelo.Envelo(cos=2, json={"id": 1})
        m.__init__(cos=3)
        assert m.cos == 3 and m.json == {"id": 1}

    def test_weak_references_follow_the_message(self):
        import gc
        import weakref

        m = envelo.Envelo()
        ref = weakref.ref(m)
        assert ref() is m
        del m
        gc.collect()
        assert ref() is None

    def test_properties_cannot_be_deleted(self):
        m = envelo.Envelo(cos=2)
        with pytest.raises(AttributeError, match="^property 'cos' of 'Envelo' object has no deleter$"):
            del m.cos
        assert m.cos == 2

    def test_the_class_keeps_its_name_and_takes_attributes_on_subclasses_only(self):
        assert (envelo.Envelo.__module__, envelo.Envelo.__qualname__) == ("envelo", "Envelo")
        with pytest.raises(AttributeError):
            envelo.Envelo().colour = "red"
        m = KeywordSubclass()
        m.colour = "red"
        assert m.colour == "red"
