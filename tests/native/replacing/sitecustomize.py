# Imported by the interpreter at start-up (this directory is put on
# PYTHONPATH): replaces what CORVANE_REPLACE names, either at once, before
# corvane imports anything, or, when CORVANE_REPLACE_AFTER_LINES is N > 0,
# from inside sys.stdout once the run has printed N lines.  Every call of a
# replacement is logged to the file CORVANE_CALL_LOG, with its arguments
# shown so that two runs in two copies of one dataset log the same text,
# and then handed to the original.
#
# CORVANE_REPLACE is a list of items separated by spaces:
#   wrap:M.NAME         a function, method or class replaced by a logging
#                       one (a class by a subclass whose __init__ logs)
#   inject:M            a logging `open` put in module M's own namespace
#   module:expat        xml.parsers.expat replaced by a logging proxy
#   dict:ET._serialize  the serializer table replaced by a logging dict
#   entry:xml           its "xml" serializer replaced by a logging one
#   subclass:ET.NAME    the class replaced by a plain subclass
#   set:M.NAME=TEXT     a module's value replaced by the string TEXT
#   property:NAME       Element.NAME (tag, text, tail, attrib) made a property
#   tail:ET.Element     Element.tail defaulting to '' instead of None
#   iter:ET.Element     an __iter__ added to Element
#   factory:KIND        the parse's elements made by a subclass of Element
#                       (KIND subclass) or by the pure Python class (python)
#   call:M.CLASS        a __call__ that logs added to a metaclass
#   namespace:P=URI     ET.register_namespace(P, URI)
#   selector:TAG        ElementPath's cached selector of the path TAG (compiled
#                       first when it is not cached) replaced by a logging one
#   settle:lists        the join of the split lists' directory made 50 ms late,
#                       so that the annotations written have settled by then
#   recursion:N         sys.setrecursionlimit(N)
#   codec:NAME          the codec NAME ("ascii", "us_ascii") replaced by one
#                       that upper-cases what it encodes, incrementally too
#                       (before anything has looked it up)
#   restricted:M        module M given builtins that are a copy of the
#                       interpreter's, which puts its code in restricted mode
#   profile:call        a profile function that logs every call event
#   trace:call          a trace function that does the same
#   meta_path:log       an import hook that logs every module asked of it
#   audit:log           an audit hook that logs every event and its arguments
# M is one of ET, ElementPath, shutil, os, os.path, genericpath, stat, sys,
# __builtin__ (builtins, on either interpreter), expat, contextlib, abc,
# codecs, collections, functools.
import hashlib
import os
import re
import sys
import time

try:
    import __builtin__ as _builtins
except ImportError:  # 3
    import builtins as _builtins

_log = os.open(os.environ["CORVANE_CALL_LOG"], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
_logging = [False]


_run_directory = os.getcwd()  # each side runs in its own copy of the dataset


def _canonical(value):
    """repr(value) without what differs from one process to the next:
    addresses, the run's own directory (absolute paths name it), and the
    order of a dict's items (which hangs on hash(None), an address, where
    None is a key)."""
    if isinstance(value, dict) and "__name__" in value and "__builtins__" in value:
        return "<globals of %s>" % value["__name__"]  # an __import__ argument
    if type(value) is dict:
        return "{%s}" % ", ".join(sorted("%s: %s" % (_canonical(k), _canonical(v))
                                         for k, v in value.items()))
    if type(value) in (list, tuple):
        return "%s(%s)" % (type(value).__name__, ", ".join(_canonical(v) for v in value))
    if type(value).__name__ == "stat_result":
        return "stat_result(mode=%o, size=%d)" % (value.st_mode, value.st_size)
    text = re.sub(r" at 0x[0-9a-fA-F]+", " at ADDRESS", repr(value))
    return text.replace(_run_directory, "<run directory>")


def _shown(value):
    text = _canonical(value)
    if len(text) > int(os.environ.get("CORVANE_LOG_WIDTH", "200")):
        digest = hashlib.sha1(text.encode("utf-8", "surrogateescape")).hexdigest()
        text = "%d characters, SHA-1 %s" % (len(text), digest)
    return text


def log(label, args=(), kwargs=None):
    if _logging[0]:
        return  # a call made while showing arguments is not the run's
    _logging[0] = True
    try:
        shown = [_shown(a) for a in args]
        shown += ["%s=%s" % (k, _shown(v)) for k, v in sorted((kwargs or {}).items())]
        line = "%s(%s)\n" % (label, ", ".join(shown))
        os.write(_log, line if isinstance(line, bytes) else line.encode("utf-8", "surrogateescape"))
    finally:
        _logging[0] = False


def _modules():
    import abc
    import codecs
    import collections
    import contextlib
    import functools
    import genericpath
    import shutil
    import stat
    import xml.etree.ElementPath as ElementPath
    import xml.etree.ElementTree as ET
    import xml.parsers.expat as expat
    return {"ET": ET, "ElementPath": ElementPath, "shutil": shutil, "os": os,
            "os.path": os.path, "stat": stat,
            "__builtin__": _builtins, "builtins": _builtins, "expat": expat,
            "genericpath": genericpath, "sys": sys, "contextlib": contextlib, "abc": abc,
            "codecs": codecs, "collections": collections, "functools": functools}


def _resolve(dotted):
    """(owner, attribute name) for M.NAME or M.CLASS.NAME."""
    modules = _modules()
    for prefix in sorted(modules, key=len, reverse=True):
        if dotted.startswith(prefix + "."):
            path = dotted[len(prefix) + 1:].split(".")
            owner = modules[prefix]
            for part in path[:-1]:
                owner = getattr(owner, part)
            return owner, path[-1]
    raise ValueError("nothing to replace at " + dotted)


def _logging_function(label, original, method):
    if method:
        def replacement(self, *args, **kwargs):
            log(label, (self,) + args, kwargs)
            return original(self, *args, **kwargs)
    else:
        def replacement(*args, **kwargs):
            log(label, args, kwargs)
            return original(*args, **kwargs)
    replacement.__name__ = getattr(original, "__name__", "replacement")
    return replacement


def _logging_subclass(label, cls):
    def __init__(self, *args, **kwargs):
        log(label, args, kwargs)
        cls.__init__(self, *args, **kwargs)
    return type(cls)(cls.__name__, (cls,), {"__init__": __init__,
                                            "__module__": cls.__module__})


def _wrap(dotted):
    owner, name = _resolve(dotted)
    if isinstance(owner, type):
        original = owner.__dict__[name]  # the plain function, not a method
        setattr(owner, name, _logging_function(dotted, original, True))
        return
    original = getattr(owner, name)
    if isinstance(original, type):
        setattr(owner, name, _logging_subclass(dotted, original))
    else:
        setattr(owner, name, _logging_function(dotted, original, False))


class _LoggingModule(type(os)):
    """Stands for a module: every attribute fetched is logged, and a
    function fetched logs its calls."""

    def __init__(self, original):
        type(os).__init__(self, original.__name__)
        self.__dict__["_original"] = original

    def __getattr__(self, name):
        log("%s.%s fetched" % (self._original.__name__, name))
        value = getattr(self._original, name)
        if callable(value) and not isinstance(value, type):
            return _logging_function("%s.%s" % (self._original.__name__, name), value, False)
        return value


class _LoggingDict(dict):
    def __getitem__(self, key):
        log("_serialize[%r]" % (key,))
        return dict.__getitem__(self, key)

    def get(self, key, default=None):
        log("_serialize.get(%r)" % (key,))
        return dict.get(self, key, default)


def _replace(item):
    kind, _, what = item.partition(":")
    modules = _modules()
    ET = modules["ET"]
    if kind == "wrap":
        _wrap(what)
    elif kind == "inject":
        setattr(modules[what], "open",
                _logging_function(what + ".open", _builtins.open, False))
    elif kind == "module":
        import xml.parsers
        proxy = _LoggingModule(modules["expat"])
        sys.modules["xml.parsers.expat"] = proxy
        xml.parsers.expat = proxy
    elif kind == "entry":
        ET._serialize[what] = _logging_function("_serialize[%r]" % what,
                                                ET._serialize[what], False)
    elif kind == "dict":
        ET._serialize = _LoggingDict(ET._serialize)
    elif kind == "subclass":
        owner, name = _resolve(what)
        original = getattr(owner, name)
        setattr(owner, name, type(original)(original.__name__, (original,),
                                            {"__module__": original.__module__}))
    elif kind == "set":
        target, _, value = what.partition("=")
        owner, name = _resolve(target)
        setattr(owner, name, value)
    elif kind == "property":
        # Element.NAME served by a property (a data descriptor outranks the
        # instance's own dict) that logs each read and keeps the value where
        # it was.
        def read(self, name=what):
            log("Element.%s read" % name, (self,))
            return self.__dict__.get(name)

        def store(self, value, name=what):
            self.__dict__[name] = value
        setattr(ET.Element, what, property(read, store))
    elif kind == "tail":
        ET.Element.tail = ""
    elif kind == "iter":
        def __iter__(self):
            log("Element.__iter__", (self,))
            return iter(self._children)
        ET.Element.__iter__ = __iter__
    elif kind == "factory":
        element = ET._Element_Py if what == "python" else \
            type("Element", (ET.Element,), {"__module__": ET.Element.__module__})
        parser = ET.XMLParser
        ET.XMLParser = lambda: parser(target=ET.TreeBuilder(element_factory=element))
    elif kind == "call":
        owner, name = _resolve(what)
        setattr(getattr(owner, name), "__call__",
                _logging_function(what + ".__call__", type.__call__, True))
    elif kind == "namespace":
        prefix, _, uri = what.partition("=")
        ET.register_namespace(prefix, uri)
    elif kind == "selector":
        ElementPath = modules["ElementPath"]
        if what not in ElementPath._cache:
            ElementPath.findall(ET.Element("x"), what)
        ElementPath._cache[what] = [_logging_function("select %s" % what, select, False)
                                    for select in ElementPath._cache[what]]
    elif kind == "settle":
        join = os.path.join

        def settled_join(*parts):
            if parts[1:] == ("ImageSets", "Main"):
                time.sleep(0.05)
            return join(*parts)
        os.path.join = settled_join
    elif kind == "recursion":
        sys.setrecursionlimit(int(what))
    elif kind == "codec":
        import codecs
        import encodings

        def encode(text, errors="strict"):
            log("%s encode" % what, (text,))
            return codecs.ascii_encode(text.upper(), errors)

        class Encoder(codecs.IncrementalEncoder):
            def encode(self, text, final=False):
                return encode(text, self.errors)[0]
        encodings._cache[what] = codecs.CodecInfo(encode, codecs.ascii_decode, name=what,
                                                  incrementalencoder=Encoder)
    elif kind == "restricted":
        vars(modules[what])["__builtins__"] = dict(vars(_builtins))
    elif kind in ("profile", "trace"):
        def hook(frame, event, arg):
            if event == what:
                log("%s %s" % (event, frame.f_code.co_name))
        (sys.setprofile if kind == "profile" else sys.settrace)(hook)
    elif kind == "meta_path":
        class Logging(object):
            def find_module(self, name, path=None):
                log("find_module %s" % name)

            def find_spec(self, name, path=None, target=None):  # 3
                log("find_spec %s" % name)
        sys.meta_path.insert(0, Logging())
    elif kind == "audit":
        def hook(event, args):
            # id() gives an address, which differs from one process to the next.
            log("audit %s" % event, () if event == "builtins.id" else args)
        sys.addaudithook(hook)
    else:
        raise ValueError("unknown replacement " + item)
    log("replaced " + item)


def replace_all():
    for item in os.environ.get("CORVANE_REPLACE", "").split():
        _replace(item)


class _CountingStdout(object):
    """sys.stdout that replaces everything once `lines` lines are out."""

    def __init__(self, real, lines):
        self.real = real
        self.lines = lines

    def write(self, text):
        self.real.write(text)
        if self.lines > 0:
            self.lines -= text.count("\n")
            if self.lines <= 0:
                replace_all()

    def flush(self):
        self.real.flush()


_after = int(os.environ.get("CORVANE_REPLACE_AFTER_LINES", "0"))
if _after > 0:
    sys.stdout = _CountingStdout(sys.stdout, _after)
else:
    replace_all()
