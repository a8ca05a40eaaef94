# -*- coding: utf-8 -*-
# A generator of annotation documents drawn from XML as real files meet it:
# declarations and encodings (with and without byte-order marks), document
# types with internal entities, defaulted attributes and external subsets,
# namespaces (default, prefixed, the well-known ones the writer names
# itself), non-ASCII text, names and attribute values, character and
# entity references, CDATA, comments and processing instructions, CRLF,
# long texts, deep nesting, many attributes, empty elements, text and
# tails everywhere; and malformed documents of every kind the parser
# reports, made by breaking a well-formed one.
#
#   document(rng, malformed=False) -> bytes
#
# Deterministic for a given random.Random state.

XML_NS = u"http://www.w3.org/XML/1998/namespace"
# URIs the writer has its own prefixes for, and some it does not.
WELL_KNOWN_URIS = [
    u"http://www.w3.org/1999/xhtml",
    u"http://www.w3.org/1999/02/22-rdf-syntax-ns#",
    u"http://schemas.xmlsoap.org/wsdl/",
    u"http://www.w3.org/2001/XMLSchema",
    u"http://www.w3.org/2001/XMLSchema-instance",
    u"http://purl.org/dc/elements/1.1/",
]
OTHER_URIS = [u"http://example.com/voc", u"urn:x-labels:%d", u"http://ex.org/\u00e9t\u00e9",
              u"tag:a,2020:b"]
PREFIXES = [u"p", u"q", u"ns0", u"ns1", u"xs", u"xsi", u"dc", u"rdf", u"html", u"l\u00e9"]

PLAIN_TAGS = [u"name", u"pose", u"truncated", u"difficult", u"occluded", u"bndbox",
              u"xmin", u"ymin", u"xmax", u"ymax", u"part", u"attributes", u"attribute",
              u"value", u"a", u"b-c", u"d.e", u"_f", u"object", u"Object", u"extra"]
ODD_TAGS = [u"gr\u00f6\u00dfe", u"\u540d\u524d", u"\u00e9tiquette", u"\u0394x"]
PLAIN_ATTRIBUTES = [u"id", u"kind", u"verified", u"source", u"z", u"a-b", u"c.d", u"_e"]
ODD_ATTRIBUTES = [u"cl\u00e9", u"\u5c5e\u6027"]

ENCODINGS = [
    # (declared name or None, codec, byte-order mark), weighted by repetition
    (None, "utf-8", b""), (None, "utf-8", b""), (u"utf-8", "utf-8", b""),
    (u"UTF-8", "utf-8", b""), (None, "utf-8", b"\xef\xbb\xbf"),
    (u"UTF-8", "utf-8", b"\xef\xbb\xbf"), (u"ISO-8859-1", "latin-1", b""),
    (u"latin-1", "latin-1", b""), (u"windows-1252", "cp1252", b""),
    (u"us-ascii", "ascii", b""), (u"US-ASCII", "ascii", b""),
    (u"UTF-16", "utf-16-le", b"\xff\xfe"), (u"UTF-16", "utf-16-be", b"\xfe\xff"),
    (None, "utf-16-le", b"\xff\xfe"), (u"UTF-16", "utf-16-le", b""),
    (u"utf-16be", "utf-16-be", b""), (u"iso-8859-15", "iso8859-15", b""),
    (u"koi8-r", "koi8-r", b""),
]


class Context(object):
    def __init__(self, rng):
        self.rng = rng
        self.entities = []         # internal general entities declared
        self.attribute_entities = []  # those fit for attribute values
        self.external_subset = False
        self.depth_budget = 3000
        # Names outside ASCII only where the encoding can spell them: a
        # character reference is no part of a name.
        self.odd_names = True

    def name(self, odd, plain):
        return odd if self.odd_names else plain


def chance(rng, p):
    return rng.random() < p


def text_piece(ctx, in_attribute=False, quote=u'"'):
    rng = ctx.rng
    kinds = [u"word", u"word", u"space", u"non-ascii", u"predefined", u"charref"]
    if in_attribute:
        kinds += [u"newline", u"tab", u"quote", u"crlf"]
        if ctx.attribute_entities:
            kinds.append(u"entity")
    else:
        kinds += [u"cdata", u"comment", u"pi", u"newline", u"crlf"]
        if ctx.entities:
            kinds.append(u"entity")
        if ctx.external_subset:
            kinds.append(u"skipped")
    kind = rng.choice(kinds)
    if kind == u"word":
        return rng.choice([u"car", u"person", u"12", u"0.5", u"dog cat", u"Unspecified",
                           u"x" * rng.randint(1, 40), u"{}", u"%s", u"a;b"])
    if kind == u"space":
        return rng.choice([u" ", u"\n\t", u"\n    ", u"\t\t", u"  \n"])
    if kind == u"non-ascii":
        return rng.choice([u"\u00e9", u"caf\u00e9", u"\u00df\u00fc", u"\u4e2d\u6587",
                           u"\u20ac", u"\U0001F600", u"\u0414\u0430", u"\u00a0",
                           u"\u2028", u"\ufeff"])
    if kind == u"predefined":
        return rng.choice([u"&amp;", u"&lt;", u"&gt;", u"&quot;", u"&apos;"])
    if kind == u"charref":
        return rng.choice([u"&#233;", u"&#xE9;", u"&#x20AC;", u"&#10;", u"&#13;",
                           u"&#9;", u"&#x1F600;", u"&#65;", u"&#x3C;", u"&#38;"])
    if kind == u"newline":
        return u"\n"
    if kind == u"tab":
        return u"\t"
    if kind == u"crlf":
        return u"\r\n"
    if kind == u"quote":
        return u"'" if quote == u'"' else u'"'
    if kind == u"cdata":
        return u"<![CDATA[%s]]>" % rng.choice([u"a<b&c", u"", u"]]", u"\u00e9>", u"x" * 30])
    if kind == u"comment":
        return u"<!--%s-->" % rng.choice([u" note ", u"", u"\u00e9", u"<x>&"])
    if kind == u"pi":
        return u"<?%s %s?>" % (rng.choice([u"app", u"xml-stylesheet", ctx.name(u"p\u00e9", u"p")]),
                               rng.choice([u"", u'href="a.xsl"', u"data \u00e9"]))
    if kind == u"entity":
        return u"&%s;" % rng.choice(ctx.attribute_entities if in_attribute else ctx.entities)
    if kind == u"skipped":
        return u"&ext%d;" % rng.randint(0, 2)
    raise AssertionError(kind)


def text(ctx, in_attribute=False, quote=u'"'):
    rng = ctx.rng
    if chance(rng, 0.3):
        return u""
    if not in_attribute and chance(rng, 0.01):
        # Longer than the parser's buffer: a character reference or a
        # multi-byte character may fall across its edge.
        unit = rng.choice([u"abc ", u"\u00e9\u4e2d", u"a&amp;b", u"x&#233;"])
        return unit * (rng.randint(8 * 1024, 24 * 1024) // len(unit))
    return u"".join(text_piece(ctx, in_attribute, quote) for _ in range(rng.randint(1, 3)))


def attributes(ctx, scope):
    rng = ctx.rng
    count = rng.choice([0, 0, 0, 1, 1, 2, 3]) if not chance(rng, 0.03) else rng.randint(20, 150)
    names, parts = set(), []
    for i in range(count):
        kind = rng.random()
        if kind < 0.01 and count < 4:
            name = ctx.name(rng.choice(ODD_ATTRIBUTES), u"odd")
        elif kind < 0.15 and scope:
            name = u"%s:%s" % (rng.choice(sorted(scope)), rng.choice(PLAIN_ATTRIBUTES))
        elif kind < 0.2:
            name = u"xml:" + rng.choice([u"lang", u"space", u"id"])
        else:
            name = rng.choice(PLAIN_ATTRIBUTES)
            if count > 8:
                name += u"%d" % i
        if name in names:
            continue
        names.add(name)
        quote = rng.choice([u'"', u'"', u"'"])
        parts.append(u" %s%s=%s%s%s" % (name, rng.choice([u"", u"", u" "]), quote,
                                         text(ctx, True, quote), quote))
    return u"".join(parts)


def namespace_declarations(ctx, scope):
    """Declarations for one element (and the scope it leaves to children)."""
    rng = ctx.rng
    if not chance(rng, 0.12):
        return u"", scope
    parts, scope = [], set(scope)
    for _ in range(rng.randint(1, 3)):
        uri = rng.choice(WELL_KNOWN_URIS + OTHER_URIS)
        if u"%d" in uri:
            uri = uri % rng.randint(0, 3)
        if chance(rng, 0.15):
            parts.append(u' xmlns="%s"' % uri)
        else:
            prefix = rng.choice(PREFIXES if ctx.odd_names else PREFIXES[:-1])
            parts.append(u' xmlns:%s="%s"' % (prefix, uri))
            scope.add(prefix)
    if chance(rng, 0.05):
        parts.append(u' xmlns=""')
    # Repeating a declaration on one element is an error of its own.
    seen, unique = set(), []
    for part in parts:
        key = part.split(u"=")[0]
        if key not in seen:
            seen.add(key)
            unique.append(part)
    return u"".join(unique), scope


def tag_name(ctx, scope, plain=None):
    rng = ctx.rng
    kind = rng.random()
    if kind < 0.01:
        return ctx.name(rng.choice(ODD_TAGS), u"odd")
    if kind < 0.11 and scope:
        return u"%s:%s" % (rng.choice(sorted(scope)), rng.choice(PLAIN_TAGS))
    return plain or rng.choice(PLAIN_TAGS)


def element(ctx, depth, scope, tag=None, children=None):
    """Markup of one element; `children` (markup) replaces random ones."""
    rng = ctx.rng
    declarations, scope = namespace_declarations(ctx, scope)
    tag = tag or tag_name(ctx, scope)
    start = u"<%s%s%s" % (tag, declarations, attributes(ctx, scope))
    if children is None:
        children = []
        if depth < 4 and chance(rng, 0.6):
            for _ in range(rng.randint(0, 3)):
                children.append(element(ctx, depth + 1, scope))
        if chance(rng, 0.01) and ctx.depth_budget > 0:
            children.append(nested(ctx, scope))
    if not children and chance(rng, 0.4):
        return start + rng.choice([u"/>", u" />"]) + tail(ctx)
    body = text(ctx) + u"".join(children)
    return u"%s>%s</%s>%s" % (start, body, tag, tail(ctx))


def tail(ctx):
    return text(ctx) if chance(ctx.rng, 0.5) else ctx.rng.choice([u"\n\t", u"\n", u""])


def nested(ctx, scope):
    """A chain of elements several hundred levels deep, now and then deeper
    than the interpreter's recursion limit allows the writer to go."""
    rng = ctx.rng
    depth = rng.choice([100, 300, 500, 800, 950, 990, 1010, 1100, 1500])
    ctx.depth_budget -= depth
    tag = rng.choice([u"part", u"n", u"p:deep"] if u"p" in scope else [u"part", u"n"])
    filler = rng.choice([u"", u"x", u"\n"])
    return (u"<%s>%s" % (tag, filler)) * depth + (u"</%s>%s" % (tag, filler)) * depth


def object_element(ctx, scope, tag=u"object"):
    rng = ctx.rng
    parts = [u"\n\t\t<name>%s</name>" % text(ctx) if chance(rng, 0.9) else u""]
    if chance(rng, 0.7):
        parts.append(u"\n\t\t<bndbox><xmin>%d</xmin><ymin>1</ymin><xmax>5</xmax>"
                     u"<ymax>9</ymax></bndbox>" % rng.randint(0, 500))
    for _ in range(rng.randint(0, 2)):
        parts.append(element(ctx, 2, scope))
    return element(ctx, 1, scope, tag=tag, children=parts)


def doctype(ctx, root_tag):
    rng = ctx.rng
    kind = rng.choice([u"internal", u"internal", u"system", u"public", u"both", u"bare"])
    subset = []
    if kind in (u"internal", u"both"):
        for i in range(rng.randint(1, 3)):
            value = rng.choice([u"plain", u"\u00e9t\u00e9", u"&#233;", u"a&amp;b",
                                u"<b>bold</b>", u"", u"x" * 100])
            subset.append(u'<!ENTITY e%d "%s">' % (i, value))
            ctx.entities.append(u"e%d" % i)
            if u"<" not in value:
                ctx.attribute_entities.append(u"e%d" % i)
        if chance(rng, 0.7):
            subset.append(u'<!ATTLIST object kind CDATA "auto" verified (yes|no) "no">')
        if chance(rng, 0.3):
            subset.append(u'<!ATTLIST %s source CDATA #FIXED "camera">' % root_tag)
        if chance(rng, 0.3):
            subset.append(u"<!ELEMENT %s ANY>" % root_tag)
        if chance(rng, 0.2):
            subset.append(u"<!-- in the subset --><?pi in subset?>")
        if chance(rng, 0.1):
            subset.append(u'<!ENTITY % pe "x">')
        if chance(rng, 0.1):
            subset.append(u'<!NOTATION jpg SYSTEM "image/jpeg">'
                          u'<!ENTITY pic SYSTEM "pic.jpg" NDATA jpg>')
    external = u""
    if kind in (u"system", u"both"):
        external = u' SYSTEM "%s"' % rng.choice([u"voc.dtd", u"http://example.com/voc.dtd",
                                                 u"missing/none.dtd"])
        ctx.external_subset = True
    elif kind == u"public":
        external = u' PUBLIC "-//VOC//DTD Annotation//EN" "voc.dtd"'
        ctx.external_subset = True
    inner = u" [%s]" % u"\n".join(subset) if subset else u""
    return u"<!DOCTYPE %s%s%s>" % (root_tag, external, inner)


def misc(ctx):
    rng = ctx.rng
    return u"".join(rng.choice([u"\n", u"<!-- c -->\n", u"<?app x?>\n", u"  ",
                                u"<!--\u00e9-->"]) for _ in range(rng.randint(0, 2)))


def well_formed(rng):
    """(markup as unicode, encoding row)."""
    ctx = Context(rng)
    encoding = rng.choice(ENCODINGS)
    declared, codec, bom = encoding
    ctx.odd_names = codec.startswith("utf") and chance(rng, 0.4)
    parts = []
    if declared or chance(rng, 0.5):
        pseudo = u' version="1.0"'
        if declared:
            pseudo += u' encoding=%s%s%s' % ((u'"', declared, u'"') if chance(rng, 0.8)
                                                 else (u"'", declared, u"'"))
        if chance(rng, 0.1):
            pseudo += u' standalone="%s"' % rng.choice([u"yes", u"no"])
        parts.append(u"<?xml%s?>\n" % pseudo)
    parts.append(misc(ctx))
    root_tag = rng.choice([u"annotation"] * 30 + [u"Annotation", u"doc",
                                                   ctx.name(u"\u00e9", u"a")])
    if chance(rng, 0.15):
        parts.append(doctype(ctx, root_tag) + u"\n")
        parts.append(misc(ctx))
    declarations, scope = namespace_declarations(ctx, set())
    if u'xmlns="' in declarations and chance(rng, 0.7):
        declarations, scope = u"", set()  # a default namespace on the root is rarer
    children = [u"\n\t<folder>%s</folder>" % text(ctx),
                u"\n\t<filename>%s</filename>" % text(ctx)]
    if chance(rng, 0.5):
        children.append(u"\n\t<size><width>%d</width><height>48</height><depth>3</depth>"
                        u"</size>" % rng.randint(1, 999))
    for _ in range(rng.randint(0, 4)):
        roll = rng.random()
        if roll < 0.6:
            children.append(object_element(ctx, scope))
        elif roll < 0.7 and scope:
            children.append(object_element(ctx, scope, u"%s:object" % sorted(scope)[0]))
        else:
            children.append(element(ctx, 1, scope))
    rng.shuffle(children)
    start = u"<%s%s%s>" % (root_tag, declarations, attributes(ctx, scope))
    parts.append(u"%s%s%s\n</%s>" % (start, text(ctx), u"".join(children), root_tag))
    parts.append(misc(ctx))
    markup = u"".join(parts)
    if chance(rng, 0.15):
        markup = markup.replace(u"\r\n", u"\n").replace(u"\n", u"\r\n")
    return markup, encoding


def encode(markup, encoding):
    declared, codec, bom = encoding
    try:
        return bom + markup.encode(codec, "xmlcharrefreplace")
    except UnicodeError:
        return bom + markup.encode("utf-8")


def document(rng, malformed=False):
    markup, encoding = well_formed(rng)
    if not malformed:
        return encode(markup, encoding)
    return break_document(rng, markup, encoding)


# --- malformed documents --------------------------------------------------------

def _replace_last(text, old, new):
    at = text.rfind(old)
    return text if at < 0 else text[:at] + new + text[at + len(old):]


def break_document(rng, markup, encoding):
    kind = rng.choice(BREAKS)
    return kind(rng, markup, encoding)


def _truncated(rng, markup, encoding):
    data = encode(markup, encoding)
    return data[:rng.randint(0, max(0, len(data) - 1))]


def _unclosed(rng, markup, encoding):
    root_end = markup.rfind(u"</")
    return encode(markup[:root_end], encoding)


def _mismatched(rng, markup, encoding):
    return encode(_replace_last(markup, u"</", u"</x"), encoding)


def _bad_token(rng, markup, encoding):
    token = rng.choice([u"<", u"&", u"<1a>", u"& ", u"<a b>", u"<a b=c/>", u"</>",
                        u"<!x>", u"]]>", u"<!--a--b-->", u"&#0;", u"&#xD800;",
                        u"&#xFFFE;", u"\x01", u"<a a='1' a='2'/>", u"<?xml version='1.0'?>",
                        u"<u:x/>", u"<a xmlns:u=''/>", u"<a xml:lang='x' xmlns:xml='y'/>"])
    at = markup.find(u"</folder>")
    at = at if at >= 0 else len(markup) // 2
    return encode(markup[:at] + token + markup[at:], encoding)


def _undefined_entity(rng, markup, encoding):
    name = rng.choice([u"nope", u"nbsp", u"e9", u"copy"])
    at = markup.find(u"</folder>")
    at = at if at >= 0 else len(markup) // 2
    if chance(rng, 0.3):
        return encode(markup.replace(u"<folder", u'<folder a="&%s;"' % name, 1), encoding)
    return encode(markup[:at] + u"&%s;" % name + markup[at:], encoding)


def _junk_after_root(rng, markup, encoding):
    return encode(markup + rng.choice([u"<x/>", u"junk", u"</annotation>", u"&amp;",
                                       u"<?pi?><second/>"]), encoding)


def _empty(rng, markup, encoding):
    return rng.choice([b"", b" ", b"\n\n", b"\xef\xbb\xbf", b"\xff\xfe", b"<?xml version='1.0'?>",
                       b"<!-- only a comment -->", b"\x00" * 64])


def _truncated_character(rng, markup, encoding):
    data = markup.encode("utf-8")
    cut = data.rfind(b"\xc3\xa9")
    if cut < 0:
        data = data.replace(b"</folder>", b"\xc3\xa9</folder>", 1)
        cut = data.rfind(b"\xc3\xa9")
    if cut < 0:
        return b"<a>\xe4\xb8</a>"
    # Cut inside the character, at the end or with the document going on.
    return data[:cut + 1] + (b"" if chance(rng, 0.5) else data[cut + 2:])


def _name_cut_in_a_character(rng, markup, encoding):
    """A name whose last character is cut short: expat lets some through
    (a processing instruction's target) for the parser's decoding to meet."""
    token = rng.choice([b"<?p\xc3 ?>", b"<?\xc3\xa9\xc3 x?>", b"<p\xc3 />", b"<p\xe4\xb8 />",
                        b"<a b\xc3='1'/>", b"<?p\xf0\x9f ?>", b"<x\xc3:y xmlns:x\xc3='u'/>"])
    data = markup.encode("utf-8")
    at = data.find(b"</folder>")
    at = at if at >= 0 else len(data) // 2
    return data[:at] + token + data[at:]


def _bad_encoding(rng, markup, encoding):
    choice = rng.choice(["undeclared latin-1", "unknown name", "multibyte codec",
                         "utf-16 declared in utf-8", "ascii with high bytes",
                         "space before the declaration"])
    if choice == "undeclared latin-1":
        return markup.replace(u"<?xml", u"<?xmlx", 0).encode("latin-1", "replace") \
            .replace(b"</folder>", b"\xe9\xff</folder>", 1)
    if choice == "unknown name":
        body = markup.split(u"?>", 1)[-1] if markup.startswith(u"<?xml") else markup
        return encode(u'<?xml version="1.0" encoding="x-no-such"?>' + body,
                      (None, "utf-8", b""))
    if choice == "multibyte codec":
        body = markup.split(u"?>", 1)[-1] if markup.startswith(u"<?xml") else markup
        return encode(u'<?xml version="1.0" encoding="shift_jis"?>' + body,
                      (None, "utf-8", b""))
    if choice == "utf-16 declared in utf-8":
        body = markup.split(u"?>", 1)[-1] if markup.startswith(u"<?xml") else markup
        return encode(u'<?xml version="1.0" encoding="UTF-16"?>' + body, (None, "utf-8", b""))
    if choice == "ascii with high bytes":
        body = markup.split(u"?>", 1)[-1] if markup.startswith(u"<?xml") else markup
        return (u'<?xml version="1.0" encoding="us-ascii"?>' + body).encode("utf-8") \
            .replace(b"</folder>", b"\xc3\xa9</folder>", 1)
    return b" " + encode(markup if markup.startswith(u"<?xml") else
                        u'<?xml version="1.0"?>' + markup, encoding)


def _no_root(rng, markup, encoding):
    return encode(rng.choice([u"<?xml version='1.0'?>\n<!-- x -->\n", u"text only",
                              u"<!DOCTYPE a>"]), encoding)


def _bad_doctype(rng, markup, encoding):
    return encode(rng.choice([u'<!DOCTYPE a [<!ENTITY e "&e;">]><a>&e;</a>',
                              u'<!DOCTYPE a [<!ENTITY e "<b>">]><a>&e;</a>',
                              u'<!DOCTYPE a [<!ENTITY x SYSTEM "x.ent">]><a>&x;</a>',
                              u'<!DOCTYPE a [<!ELEMENT a (b>]><a/>',
                              u'<!DOCTYPE a [<!ENTITY pic SYSTEM "p" NDATA n>]><a>&pic;</a>',
                              u'<a/><!DOCTYPE a>']), encoding)


BREAKS = [_truncated, _truncated, _unclosed, _mismatched, _bad_token, _bad_token,
          _undefined_entity, _junk_after_root, _empty, _truncated_character,
          _name_cut_in_a_character, _bad_encoding,
          _no_root, _bad_doctype]
