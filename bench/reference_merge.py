# Usage: python2.7 reference_merge.py FROM_1_DIR FROM_2_DIR TO_DIR
#
# The benchmark's yardstick: the same interpreter operations corvane
# performs, in the same order, driven from Python as fast as Python drives
# them (one function, every value a local, membership through a set of the
# other listing).  It prints the same "<name> merged" / "<name> copied"
# lines, so its output can be compared with corvane's.
import sys
import os
import xml.etree.ElementTree as ET
import shutil


def main(argv):
    from_1_dir = argv[1]
    from_2_dir = argv[2]
    to_dir = argv[3]

    if not os.path.exists(to_dir):
        os.makedirs(to_dir)

    jpg_from_1_dir = os.path.join(from_1_dir, "JPEGImages")
    xml_from_1_dir = os.path.join(from_1_dir, "Annotations")
    jpg_from_2_dir = os.path.join(from_2_dir, "JPEGImages")
    xml_from_2_dir = os.path.join(from_2_dir, "Annotations")
    jpg_to_dir = os.path.join(to_dir, "JPEGImages")
    xml_to_dir = os.path.join(to_dir, "Annotations")

    if not os.path.exists(jpg_to_dir):
        os.makedirs(jpg_to_dir)
    if not os.path.exists(xml_to_dir):
        os.makedirs(xml_to_dir)

    from_1_xmls = os.listdir(xml_from_1_dir)
    from_2_xmls = os.listdir(xml_from_2_dir)

    join = os.path.join
    splitext = os.path.splitext
    copy = shutil.copy
    parse = ET.parse

    in_second = set(from_2_xmls)
    for xml_name in from_1_xmls:
        name, ext = splitext(xml_name)
        jpg_from_file = join(jpg_from_1_dir, name + ".jpg")
        jpg_to_file = join(jpg_to_dir, name + ".jpg")
        copy(jpg_from_file, jpg_to_file)
        xml_from_1_file = join(xml_from_1_dir, xml_name)
        xml_to_file = join(xml_to_dir, xml_name)
        if xml_name in in_second:
            xml_from_2_file = join(xml_from_2_dir, xml_name)
            tree_from_1 = parse(xml_from_1_file)
            root_from_1 = tree_from_1.getroot()
            tree_from_2 = parse(xml_from_2_file)
            root_from_2 = tree_from_2.getroot()
            objs = tree_from_2.findall("object")
            root_from_1.extend(objs)
            tree_from_1.write(xml_to_file)
            print("{} merged".format(xml_name))
        else:
            copy(xml_from_1_file, xml_to_file)
            print("{} copied".format(xml_name))

    in_first = set(from_1_xmls)
    for xml_name in from_2_xmls:
        if xml_name in in_first:
            continue
        xml_from_2_file = join(xml_from_2_dir, xml_name)
        xml_to_file = join(xml_to_dir, xml_name)
        copy(xml_from_2_file, xml_to_file)
        name, ext = splitext(xml_name)
        jpg_from_file = join(jpg_from_2_dir, name + ".jpg")
        jpg_to_file = join(jpg_to_dir, name + ".jpg")
        copy(jpg_from_file, jpg_to_file)
        print("{} copied".format(xml_name))


if __name__ == "__main__":
    main(sys.argv)
