"""A merged output of the real pairs, loaded by a training pipeline's own
loader: torchvision's VOCDetection, from Debian's python3-torchvision.

Each pair is given split lists made for the test (train and val on the
first input, trainval with a per-class list on the second), merged with
`corvane --splits`, and then every image and target of every split list
the output holds is loaded.  The per-class lists' flags are checked against
the objects of the loaded targets.  The pair whose merge stops (a document
of NUL bytes) must leave no lists.

Before them, a small pair made here is merged with `--drop-repeats
--rename-class dog=Dog --splits`: its loaded targets must hold the renamed
class only, no box twice, and the per-class lists the new name.

    python3 torchvision_load.py --corvane PATH [--real DIR]

Exits 77 when the real pairs are not here (after the small pair).
"""

import argparse
import os
import subprocess
import sys
import tempfile

SKIPPED = 77
MAIN = os.path.join("ImageSets", "Main")


def real_pairs(given):
    here = os.path.dirname(os.path.abspath(__file__))
    root = given or os.environ.get("CORVANE_VOC_REAL") or os.path.join(
        here, "..", "..", "..", "shared", "voc-real")
    if not os.path.isdir(root):
        return root, []
    return root, sorted(p for p in os.listdir(root) if os.path.isdir(os.path.join(root, p, "a")))


def write_lines(path, lines):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", newline="\n") as f:
        f.write("".join(line + "\n" for line in lines))


def make_input(real_side, root, lists):
    """The real side's two directories, linked where they lie, and split
    lists of our own."""
    os.makedirs(root)
    for sub in ("Annotations", "JPEGImages"):
        os.symlink(os.path.join(real_side, sub), os.path.join(root, sub))
    for name, lines in lists.items():
        write_lines(os.path.join(root, MAIN, name), lines)


def ids_of(real_side):
    return sorted(e[:-4] for e in os.listdir(os.path.join(real_side, "Annotations"))
                  if e.endswith(".xml"))


def read_list(path):
    with open(path, newline="") as f:
        text = f.read()
    assert text == "" or (text.endswith("\n") and "\n\n" not in text and "\r" not in text), path
    return text.splitlines()


def objects_of(target):
    """(name, difficult) of each object of a loaded target."""
    annotation = next(iter(target.values()))
    found = annotation.get("object", []) if isinstance(annotation, dict) else []
    if isinstance(found, dict):
        found = [found]
    return [(o.get("name"), o.get("difficult") == "1") for o in found if isinstance(o, dict)]


def load_every_split(out, loader_root):
    from torchvision.datasets import VOCDetection
    os.makedirs(os.path.join(loader_root, "VOCdevkit"))
    os.symlink(os.path.abspath(out), os.path.join(loader_root, "VOCdevkit", "VOC2012"))
    main = os.path.join(out, MAIN)
    loaded = 0
    for split in ("train", "val", "trainval"):
        ids = read_list(os.path.join(main, split + ".txt"))
        dataset = VOCDetection(loader_root, year="2012", image_set=split, download=False)
        assert len(dataset) == len(ids), (split, len(dataset), len(ids))
        classes = {}
        for index, id_ in enumerate(ids):
            image, target = dataset[index]
            assert image.size[0] > 0 and image.size[1] > 0, id_
            classes[id_] = objects_of(target)
            loaded += 1
        per_class = [n for n in os.listdir(main) if n.endswith("_" + split + ".txt")]
        for name in per_class:
            class_name = name[:-len("_" + split + ".txt")]
            lines = read_list(os.path.join(main, name))
            assert [l.split(" ")[0] for l in lines] == ids, name
            for line in lines:
                id_, flag = line.split(" ")
                names = [d for n, d in classes[id_] if n == class_name]
                expected = -1 if not names else 0 if all(names) else 1
                assert int(flag) == expected, (name, line, classes[id_])
    return loaded


def small_pair(corvane, work):
    """A pair whose second input repeats, under another spelling, an
    object of the first's: renamed first, then dropped."""
    from PIL import Image

    def obj(name, box):
        return ("<object><name>%s</name><difficult>0</difficult><bndbox><xmin>%d</xmin>"
                "<ymin>%d</ymin><xmax>%d</xmax><ymax>%d</ymax></bndbox></object>" % ((name,) + box))

    def dataset(root, documents, lists):
        for sub in ("Annotations", "JPEGImages"):
            os.makedirs(os.path.join(root, sub))
        for stem, objects in documents.items():
            with open(os.path.join(root, "Annotations", stem + ".xml"), "w") as f:
                f.write("<annotation><filename>%s.jpg</filename>%s</annotation>"
                        % (stem, "".join(obj(*o) for o in objects)))
            Image.new("RGB", (64, 48), (90, 120, 200)).save(
                os.path.join(root, "JPEGImages", stem + ".jpg"), "JPEG")
        for name, lines in lists.items():
            write_lines(os.path.join(root, MAIN, name), lines)

    base = os.path.join(work, "small")
    dataset(os.path.join(base, "a"),
            {"x": [("Dog", (1, 1, 10, 10))], "y": [("dog", (2, 2, 20, 20))]},
            {"train.txt": ["x", "y"], "dog_train.txt": ["x  1", "y  1"]})
    dataset(os.path.join(base, "b"),
            {"x": [("dog", (1, 1, 10, 10)), ("cat", (5, 5, 30, 30))], "z": [("dog", (3, 3, 9, 9))]},
            {"val.txt": ["z"], "trainval.txt": ["x", "z"]})
    run = subprocess.run([corvane, "--drop-repeats", "--rename-class", "dog=Dog", "--splits",
                          "a", "b", "out"], cwd=base, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    assert run.returncode == 0, run.stderr
    out = os.path.join(base, "out")
    count = load_every_split(out, os.path.join(base, "loader"))
    from torchvision.datasets import VOCDetection
    boxes = {}
    for split in ("train", "val", "trainval"):
        dataset = VOCDetection(os.path.join(base, "loader"), year="2012", image_set=split,
                               download=False)
        for index in range(len(dataset)):
            annotation = dataset[index][1]["annotation"]
            found = annotation["object"]
            found = found if isinstance(found, list) else [found]
            seen = [(o["name"],) + tuple(o["bndbox"][c] for c in ("xmin", "ymin", "xmax", "ymax"))
                    for o in found]
            assert len(seen) == len(set(seen)), seen
            boxes[annotation["filename"]] = sorted(seen)
    assert boxes == {
        "x.jpg": [("Dog", "1", "1", "10", "10"), ("cat", "5", "5", "30", "30")],
        "y.jpg": [("Dog", "2", "2", "20", "20")],
        "z.jpg": [("Dog", "3", "3", "9", "9")]}, boxes
    lists = sorted(os.listdir(os.path.join(out, MAIN)))
    assert "Dog_train.txt" in lists and not any(n.startswith("dog_") for n in lists), lists
    print("small pair, renamed and without repeats: %d images and targets loaded" % count)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvane", required=True)
    parser.add_argument("--real")
    args = parser.parse_args()
    args.corvane = os.path.abspath(args.corvane)
    with tempfile.TemporaryDirectory(prefix="corvane-loaders-") as work:
        small_pair(args.corvane, work)
    root, pairs = real_pairs(args.real)
    if not pairs:
        print("SKIP: no real pairs at %s" % root)
        return SKIPPED
    total = 0
    with tempfile.TemporaryDirectory(prefix="corvane-loaders-") as work:
        for pair in pairs:
            base = os.path.join(work, pair)
            first, second = (os.path.join(root, pair, s) for s in ("a", "b"))
            first_ids, second_ids = ids_of(first), ids_of(second)
            make_input(first, os.path.join(base, "a"), {
                "train.txt": [i for n, i in enumerate(first_ids) if n % 4],
                "val.txt": [i for n, i in enumerate(first_ids) if not n % 4]})
            make_input(second, os.path.join(base, "b"), {
                "trainval.txt": second_ids,
                "any_trainval.txt": [i + " -1" for i in second_ids]})
            out = os.path.join(base, "out")
            run = subprocess.run([args.corvane, "--splits", "a", "b", "out"], cwd=base,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if run.returncode != 0:
                last = run.stderr.decode("utf-8", "replace").splitlines()[-1]
                assert last.startswith("corvane: stopped at entry "), (pair, last)
                assert not os.path.exists(os.path.join(out, "ImageSets")), pair
                print("%s: the merge stops (%s) and writes no lists" % (pair, last))
                continue
            count = load_every_split(out, os.path.join(base, "loader"))
            print("%s: %d images and targets loaded" % (pair, count))
            total += count
    print("%d images and targets loaded in all" % total)
    return 0


if __name__ == "__main__":
    sys.exit(main())
