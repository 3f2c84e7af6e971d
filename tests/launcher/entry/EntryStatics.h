// EntryStatics: a namespace-scope object with a constructor, for EntryCheck.
#pragma once

struct TConstructedBeforeMain {
  TConstructedBeforeMain();
  unsigned long processId;
  bool caughtWhileConstructing;
};

extern TConstructedBeforeMain gConstructedBeforeMain;
