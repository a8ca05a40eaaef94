// The split lists as computed from what the inputs' ImageSets/Main hold and
// what the run wrote: reading, merging, per-class lists and leaks.
#include <gtest/gtest.h>

#include <tuple>

#include "splits/lists.h"

namespace corvane::splits {
namespace {

using Ids = std::vector<std::string>;
using Splits = std::map<std::string, Ids>;

// split_list_ids keeps a whole trimmed line as one id, while per_class_list_ids keeps only the
// text before the first inner blank. The line "b  1" is the id "b  1" to the first and "b" to the
// second. Both skip blank lines and end a line at LF, CRLF or a lone CR.
TEST(SplitsTest, ListTextGivesItsIds) {
  struct Case {
    std::string text;
    Ids split_ids;
    Ids per_class_ids;
  };
  const std::vector<Case> cases = {
      {"", {}, {}},
      {"a\nb\n", {"a", "b"}, {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}, {"a", "b"}},
      {"a\nb", {"a", "b"}, {"a", "b"}},                        // no last newline
      {"\n\na\n \t\r\n\nb\n\n", {"a", "b"}, {"a", "b"}},       // blank lines
      {"  a  \r\n", {"a"}, {"a"}},
      {"a -1\nb  1\r\nc\t0\n", {"a -1", "b  1", "c\t0"}, {"a", "b", "c"}},
      {"my image\n", {"my image"}, {"my"}},
      {"a\rb\rc", {"a", "b", "c"}, {"a", "b", "c"}},           // a lone CR, as loaders read it
  };
  for (const Case& c : cases) {
    // PrintToString quotes and escapes the text, so a failure shows which line ends the case had.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(split_list_ids(c.text), c.split_ids);
    EXPECT_EQ(per_class_list_ids(c.text), c.per_class_ids);
  }
}

// A .txt name is a per-class list only where an underscore parts a non-empty class from a known
// split, either a usual one such as train or one in stems. With train_aug in stems,
// person_train_aug.txt gives class person and split train_aug. my_list.txt stays a split of its
// own, since list is not known.
TEST(SplitsTest, FileNamesThatAreLists) {
  struct Case {
    std::string file_name;
    std::set<std::string> stems;
    std::optional<ListName> expected;
  };
  using K = ListName::Kind;
  const std::vector<Case> cases = {
      {"train.txt", {}, ListName{K::kSplit, "train", ""}},
      {"trainval.txt", {}, ListName{K::kSplit, "trainval", ""}},
      {"person_train.txt", {}, ListName{K::kPerClass, "train", "person"}},
      {"white_fish_test.txt", {}, ListName{K::kPerClass, "test", "white_fish"}},
      {"person_train_aug.txt", {"train_aug"}, ListName{K::kPerClass, "train_aug", "person"}},
      {"train_aug.txt", {"train_aug"}, ListName{K::kSplit, "train_aug", ""}},
      {"my_list.txt", {"my_list"}, ListName{K::kSplit, "my_list", ""}},
      {"dog_mine.txt", {"mine", "dog_mine"}, ListName{K::kPerClass, "mine", "dog"}},
      {"_train.txt", {}, ListName{K::kSplit, "_train", ""}},     // no class
      {"person_.txt", {}, ListName{K::kSplit, "person_", ""}},   // no split
      {"train.TXT", {}, std::nullopt},
      {".txt", {}, std::nullopt},
      {"train.txt.swp", {}, std::nullopt},
      {"README", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_name);
    std::optional<ListName> got = list_name(c.file_name, c.stems);
    // Both or neither must hold a value before the dereferences below. ASSERT leaves the whole
    // test, so a mismatch here also skips the later cases.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->kind, c.expected->kind);
    EXPECT_EQ(got->split, c.expected->split);
    EXPECT_EQ(got->class_name, c.expected->class_name);
  }
}

TEST(SplitsTest, OneInputsListsByKind) {
  struct Case {
    const char* what;
    std::vector<ListFile> files;
    Splits splits;
    // Splits that had a per-class list, even where it did not supply the ids.
    std::set<std::string> per_class_splits;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {}},
      {"split lists, ids once each",
       {{"train.txt", "b\na\nb\n"}, {"val.txt", "c\n"}},
       {{"train", {"b", "a"}}, {"val", {"c"}}}, {}},
      {"per-class lists beside their split: the split's own list counts",
       {{"train.txt", "a\n"}, {"dog_train.txt", "a 1\nz -1\n"}},
       {{"train", {"a"}}}, {"train"}},
      {"per-class lists alone lend their ids to the split, by file name",
       {{"dog_val.txt", "b 1\nc -1\n"}, {"cat_val.txt", "a -1\nb 0\n"}},
       {{"val", {"a", "b", "c"}}}, {"val"}},
      {"a list of another name is a split of its own",
       {{"mine.txt", "a\n"}, {"cat_mine.txt", "a 1\n"}, {"notes.md", "x\n"}},
       {{"mine", {"a"}}}, {"mine"}},
      {"an empty list is a split without ids", {{"test.txt", "\r\n"}}, {{"test", {}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SideLists side = read_side(c.files);
    EXPECT_EQ(side.splits, c.splits);
    EXPECT_EQ(side.per_class_splits, c.per_class_splits);
  }
}

TEST(SplitsTest, MergedListsTakeTheFirstsOrderThenTheSecondsNewIds) {
  struct Case {
    const char* what;
    Splits first, second;
    Ids written;
    Splits merged;
    std::vector<std::string> left_out;  // "side:split:id"
  };
  const std::vector<Case> cases = {
      {"neither has lists: trainval of every id, in the run's order",
       {}, {}, {"b", "a", "c"}, {{"trainval", {"b", "a", "c"}}}, {}},
      {"neither has lists, nothing written", {}, {}, {}, {{"trainval", {}}}, {}},
      {"first's order, then the second's new ids in theirs",
       {{"train", {"c", "a"}}}, {{"train", {"b", "a", "d"}}}, {"a", "b", "c", "d"},
       {{"train", {"c", "a", "b", "d"}}}, {}},
      {"a split of one side only",
       {{"train", {"a"}}}, {{"val", {"b"}}}, {"a", "b"},
       {{"train", {"a"}}, {"val", {"b"}}}, {}},
      {"ids without an annotation are left out, each place named",
       {{"train", {"a", "gone"}}}, {{"train", {"gone", "b"}}, {"test", {"lost"}}}, {"a", "b"},
       {{"train", {"a", "b"}}}, {"1:train:gone", "2:test:lost", "2:train:gone"}},
      {"a written id no list names is in none",
       {{"val", {"a"}}}, {}, {"a", "b"}, {{"val", {"a"}}}, {}},
      {"ids with the image's or the annotation's extension are taken by their stems",
       {{"train", {"a.jpg", "b.xml", "a", "c.jpg"}}}, {}, {"a", "b"},
       {{"train", {"a", "b"}}}, {"1:train:c.jpg"}},
      {"an id a list line cannot hold is left out",
       {}, {}, {"p\nq", " sp", "ok", "a b"}, {{"trainval", {"ok"}}},
       {"0:trainval:p\nq (unholdable)", "0:trainval: sp (unholdable)", "0:trainval:a b (unholdable)"}},
      {"a split whose every id is left out is not written",
       {{"class", {"aeroplane", "bicycle"}}, {"train", {"a"}}}, {{"class", {"cat"}}}, {"a"},
       {{"train", {"a"}}}, {"1:class:aeroplane", "1:class:bicycle", "2:class:cat"}},
      {"an empty list of the inputs stays empty", {{"test", {}}}, {}, {"a"}, {{"test", {}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MergedLists merged = merge_lists({c.first, {}}, {c.second, {}}, c.written);
    EXPECT_EQ(merged.splits, c.merged);
    std::vector<std::string> left_out;
    for (const LeftOut& l : merged.left_out)
      left_out.push_back(std::to_string(l.side) + ":" + l.split + ":" + l.id +
                         (l.unholdable ? " (unholdable)" : ""));
    EXPECT_EQ(left_out, c.left_out);
  }
}

TEST(SplitsTest, MergedListsSayWhatTheyTookByStemAndDidNotWrite) {
  MergedLists merged = merge_lists({{{"train", {"a.jpg", "b.jpg"}}, {"class", {"dog", "cat"}}}, {"class"}},
                                   {{{"train", {"c.jpg"}}}, {}}, {"a", "b", "c"});
  ASSERT_EQ(merged.by_stem.size(), 2u);
  EXPECT_EQ((std::tuple{merged.by_stem[0].side, merged.by_stem[0].split, merged.by_stem[0].count,
                        merged.by_stem[0].first_id, merged.by_stem[0].first_stem}),
            (std::tuple{1, std::string("train"), 2L, std::string("a.jpg"), std::string("a")}));
  EXPECT_EQ(merged.by_stem[1].side, 2);
  ASSERT_EQ(merged.not_written.size(), 1u);
  EXPECT_EQ(merged.not_written[0].split, "class");
  EXPECT_EQ(merged.not_written[0].ids, 2);
  EXPECT_EQ(merged.per_class_splits, std::set<std::string>{}) << "no per-class lists of it";

  merged = merge_lists({{{"class", {"dog", "cat"}}}, {}}, {{{"class", {"cat", "cow"}}}, {}}, {"a"});
  ASSERT_EQ(merged.not_written.size(), 1u);
  EXPECT_EQ(merged.not_written[0].ids, 3) << "an id both inputs list counts once";
}

TEST(SplitsTest, TwoListsOfOneFileNameClash) {
  MergedLists merged;
  merged.splits = {{"cat_x", {"i1"}}, {"x", {"i3"}}};
  merged.per_class_splits = {"x"};
  ObjectsById objects = {{"i1", {{"cat", false}}},
                                                             {"i3", {{"dog", false}}}};
  ListClash clash;
  EXPECT_EQ(output_lists(merged, objects, &clash), std::nullopt);
  EXPECT_EQ((std::tuple{clash.file, clash.first, clash.second}),
            (std::tuple{std::string("cat_x.txt"), std::string("the list of split 'cat_x'"),
                        std::string("the list of class 'cat' of split 'x'")}));
  // Two per-class lists: class a_b of split c, class a of split b_c.
  merged.splits = {{"c", {"i1"}}, {"b_c", {"i1"}}};
  merged.per_class_splits = {"c", "b_c"};
  objects = {{"i1", {{"a_b", false}, {"a", false}}}};
  EXPECT_EQ(output_lists(merged, objects, &clash), std::nullopt);
  EXPECT_EQ(clash.file, "a_b_c.txt");
}

// Only names with something before a lower-case .xml give an id, and just that ending is cut. The
// repeated b.xml counts once, at its first place.
TEST(SplitsTest, IdsOfTheRunsEntries) {
  EXPECT_EQ(written_ids({"b.xml", "a.xml", "c.XML", "d", ".xml", "e.tar.xml", "b.xml", "f.xml.bak"}),
            (Ids{"b", "a", "e.tar"}));
}

TEST(SplitsTest, OutputListsWithPerClassFlags) {
  MergedLists merged;
  merged.splits = {{"train", {"img1", "img2", "img3"}}, {"val", {"img4"}}};
  merged.per_class_splits = {"train"};
  ObjectsById objects = {
      {"img1", {{"dog", false}, {"dog", true}, {"cat", true}}},
      {"img2", {{"cat", true}, {"cat", true}}},
      {"img3", {}},
      {"img4", {{"White Fish", false}, {"", false}, {"a/b", false}}},
  };
  std::map<std::string, std::string> expected = {
      {"train.txt", "img1\nimg2\nimg3\n"},
      {"val.txt", "img4\n"},
      // every class of the output, whichever split names its images
      {"White Fish_train.txt", "img1 -1\nimg2 -1\nimg3 -1\n"},
      {"cat_train.txt", "img1 0\nimg2 0\nimg3 -1\n"},
      {"dog_train.txt", "img1 1\nimg2 -1\nimg3 -1\n"},
  };
  ListClash clash;
  EXPECT_EQ(output_lists(merged, objects, &clash), expected);

  merged.per_class_splits.clear();
  EXPECT_EQ(output_lists(merged, objects, &clash)->size(), 2u)
      << "no per-class lists without an input's";
  MergedLists nothing;
  nothing.splits = {{"trainval", {}}};
  EXPECT_EQ(output_lists(nothing, {}, &clash),
            (std::map<std::string, std::string>{{"trainval.txt", ""}}));
}

TEST(SplitsTest, OutputListsTakeTheObjectsGivenLastForAnId) {
  MergedLists merged;
  merged.splits = {{"train", {"i1", "i2"}}};
  merged.per_class_splits = {"train"};
  ObjectsById objects;
  objects.set("i1", {{"cat", false}});
  objects.set("i2", {{"dog", true}});
  objects.set("i1", {{"dog", false}});
  ListClash clash;
  EXPECT_EQ(output_lists(merged, objects, &clash),
            (std::map<std::string, std::string>{{"train.txt", "i1\ni2\n"},
                                                {"dog_train.txt", "i1 1\ni2 0\n"}}));
}

// A leak is an id kept by the merge that stands in both a training and an evaluation split, in one
// input or across the two. train is held against val and test, but trainval only against test. The
// training places come first, whichever input they belong to.
TEST(SplitsTest, LeaksBetweenTrainingAndEvaluation) {
  struct Case {
    const char* what;
    Splits first, second;
    std::vector<std::string> leaks;  // "id: place, place"
  };
  const std::vector<Case> cases = {
      {"train on one side, val on the other",
       {{"train", {"a", "b"}}}, {{"val", {"b"}}}, {"b: train of the first input, val of the second input"}},
      {"test on the first, train on the second",
       {{"test", {"a"}}}, {{"train", {"a"}}}, {"a: train of the second input, test of the first input"}},
      {"already leaking in one input",
       {{"train", {"a"}}, {"val", {"a"}}, {"test", {"a"}}}, {},
       {"a: train of the first input, val of the first input, test of the first input"}},
      {"trainval holds val: no leak", {{"trainval", {"a"}}, {"val", {"a"}}}, {{"val", {"a"}}}, {}},
      {"trainval against test",
       {{"trainval", {"a"}}}, {{"test", {"a"}}}, {"a: trainval of the first input, test of the second input"}},
      {"train on both sides: no leak", {{"train", {"a"}}}, {{"train", {"a"}}}, {}},
      {"an id left out leaks nothing", {{"train", {"gone"}}}, {{"val", {"gone"}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SideLists first{c.first, {}}, second{c.second, {}};
    // The written ids are the same for each case, so gone is left out of the merge and is not
    // reported.
    MergedLists merged = merge_lists(first, second, {"a", "b"});
    std::vector<std::string> leaks;
    for (const Leak& leak : split_leaks(first, second, merged)) {
      std::string text = leak.id + ":";
      for (size_t i = 0; i < leak.places.size(); ++i) text += (i ? ", " : " ") + leak.places[i];
      leaks.push_back(text);
    }
    EXPECT_EQ(leaks, c.leaks);
  }
}

}  // namespace
}  // namespace corvane::splits
