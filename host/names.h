// Every name and text literal the module body uses, created once at start-up
// before the first import, so that no statement of the run can fail for
// want of a string.
#pragma once

#include "host/ref.h"

namespace corvane {

// NAME(member, text): an interned name (module, attribute or binding name).
// TEXT(member, text): a plain string literal.
#define CORVANE_NAMES(NAME, TEXT)                                   \
  NAME(sys, "sys")                                                  \
  NAME(os, "os")                                                    \
  NAME(xml_etree_ElementTree, "xml.etree.ElementTree")              \
  NAME(shutil, "shutil")                                            \
  NAME(ET, "ET")                                                    \
  NAME(dunder_name, "__name__")                                     \
  NAME(dunder_main, "__main__")                                     \
  NAME(dunder_test, "__test__")                                     \
  NAME(dunder_import, "__import__")                                 \
  NAME(cline_in_traceback, "cline_in_traceback")                    \
  NAME(star, "*")                                                   \
  NAME(argv, "argv")                                                \
  NAME(path, "path")                                                \
  NAME(exists, "exists")                                            \
  NAME(makedirs, "makedirs")                                        \
  NAME(join, "join")                                                \
  NAME(stat, "stat")                                                \
  NAME(st_mode, "st_mode")                                          \
  NAME(st_dev, "st_dev")                                            \
  NAME(st_ino, "st_ino")                                            \
  NAME(realpath, "realpath")                                        \
  NAME(dirname, "dirname")                                          \
  NAME(basename, "basename")                                        \
  NAME(isdir, "isdir")                                              \
  NAME(SpecialFileError, "SpecialFileError")                        \
  NAME(listdir, "listdir")                                          \
  NAME(splitext, "splitext")                                        \
  NAME(copy, "copy")                                                \
  NAME(parse, "parse")                                              \
  NAME(getroot, "getroot")                                          \
  NAME(findall, "findall")                                          \
  NAME(extend, "extend")                                            \
  NAME(write, "write")                                              \
  NAME(fromstring, "fromstring")                                    \
  NAME(ElementTree, "ElementTree")                                  \
  NAME(getvalue, "getvalue")                                        \
  NAME(format, "format")                                            \
  NAME(print, "print")                                              \
  NAME(from_1_dir, "from_1_dir")                                    \
  NAME(from_2_dir, "from_2_dir")                                    \
  NAME(to_dir, "to_dir")                                            \
  NAME(jpg_from_1_dir, "jpg_from_1_dir")                            \
  NAME(xml_from_1_dir, "xml_from_1_dir")                            \
  NAME(jpg_from_2_dir, "jpg_from_2_dir")                            \
  NAME(xml_from_2_dir, "xml_from_2_dir")                            \
  NAME(jpg_to_dir, "jpg_to_dir")                                    \
  NAME(xml_to_dir, "xml_to_dir")                                    \
  NAME(from_1_xmls, "from_1_xmls")                                  \
  NAME(from_2_xmls, "from_2_xmls")                                  \
  NAME(xml_name, "xml_name")                                        \
  NAME(name, "name")                                                \
  NAME(ext, "ext")                                                  \
  NAME(jpg_from_file, "jpg_from_file")                              \
  NAME(jpg_to_file, "jpg_to_file")                                  \
  NAME(xml_from_1_file, "xml_from_1_file")                          \
  NAME(xml_from_2_file, "xml_from_2_file")                          \
  NAME(xml_to_file, "xml_to_file")                                  \
  NAME(tree_from_1, "tree_from_1")                                  \
  NAME(root_from_1, "root_from_1")                                  \
  NAME(tree_from_2, "tree_from_2")                                  \
  NAME(root_from_2, "root_from_2")                                  \
  NAME(objs, "objs")                                                \
  NAME(find, "find")                                                \
  NAME(tag, "tag")                                                  \
  NAME(text, "text")                                                \
  NAME(bndbox, "bndbox")                                            \
  NAME(xmin, "xmin")                                                \
  NAME(ymin, "ymin")                                                \
  NAME(xmax, "xmax")                                                \
  NAME(ymax, "ymax")                                                \
  NAME(JPEGImages, "JPEGImages")                                    \
  NAME(Annotations, "Annotations")                                  \
  NAME(object, "object")                                            \
  NAME(ImageSets, "ImageSets")                                      \
  NAME(Main, "Main")                                                \
  NAME(isfile, "isfile")                                            \
  NAME(open, "open")                                                \
  NAME(read, "read")                                                \
  NAME(close, "close")                                              \
  NAME(findtext, "findtext")                                        \
  NAME(difficult, "difficult")                                      \
  NAME(lists_from_1_dir, "lists_from_1_dir")                        \
  NAME(lists_from_2_dir, "lists_from_2_dir")                        \
  NAME(lists_to_dir, "lists_to_dir")                                \
  NAME(from_1_lists, "from_1_lists")                                \
  NAME(from_2_lists, "from_2_lists")                                \
  NAME(list_name, "list_name")                                      \
  NAME(list_file, "list_file")                                      \
  NAME(list_text, "list_text")                                      \
  NAME(to_lists, "to_lists")                                        \
  NAME(list_to_file, "list_to_file")                                \
  NAME(to_names, "to_names")                                        \
  NAME(tree_to, "tree_to")                                          \
  NAME(objs_to, "objs_to")                                          \
  NAME(classes, "classes")                                          \
  TEXT(jpg_suffix, ".jpg")                                          \
  TEXT(merged_line, "{} merged")                                    \
  TEXT(copied_line, "{} copied")                                    \
  TEXT(xml_suffix, ".xml")                                          \
  TEXT(read_binary, "rb")                                           \
  TEXT(write_binary, "wb")                                          \
  TEXT(no_text, "")                                                 \
  TEXT(named_pipe_message, "`%s` is a named pipe")

// The table above is expanded twice: here to declare one Ref for each entry, and in create() to
// assign each its string. Adding an entry to the table is therefore enough to get both the member
// and its value, and the two cannot drift apart. Until create() has run the members are empty. It
// fills them in table order, so a failure at one entry leaves the earlier members set and the
// later ones empty. Each table line but the last must end in a backslash, and a // comment inside
// the table would swallow the entries after it.
struct Names {
// Takes the same two arguments as the macros in create(), but uses only the first: NAME(sys,
// "sys") becomes `Ref sys;` and TEXT(jpg_suffix, ".jpg") becomes `Ref jpg_suffix;`. The semicolon
// belongs in this definition because the table puts no separator between its entries. The text is
// dropped here and matters only when create() makes the string, for instance `jpg_suffix =
// make_string(".jpg", false);`.
#define CORVANE_MEMBER(member, text) Ref member;
  // One macro serves for both kinds, since interned and plain strings are held alike and differ
  // only in how create() makes them. The first argument has to be a valid C++ identifier, unique
  // in the table and different from `create`; the Python text may be anything. That is why
  // "__import__" is held as dunder_import, "*" as star and "xml.etree.ElementTree" as
  // xml_etree_ElementTree. A keyword cannot be a member name either, so a Python name that is also
  // a C++ keyword needs another spelling in the first argument and its real one in the second.
  CORVANE_NAMES(CORVANE_MEMBER, CORVANE_MEMBER)
#undef CORVANE_MEMBER

  // Creates and hashes every string of the table.  On failure the pending
  // exception is set; the strings made so far stay.
  void create();
};

}  // namespace corvane
