// The readers of one run: started once both listings exist, over the files
// the passes' native copies and parses will take, in the passes' order;
// stopped and joined when the passes end, whichever way they end.
#pragma once

#include <memory>

#include "host/module.h"
#include "merge/effects.h"
#include "readahead/window.h"

namespace corvane::readahead {

class Reading {
 public:
  // Starts the readers over what the world takes of them
  // (Effects::takes_read_ahead) when the plan can be made: none for a
  // world that takes nothing, a build without the native equivalents,
  // listings that are not lists, directories whose paths the system's
  // calls cannot take as they stand, or CORVANE_READERS=0.
  Reading(const Module& m, const Effects& effects);
  ~Reading();
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

 private:
  std::unique_ptr<Window> window_;
};

}  // namespace corvane::readahead
