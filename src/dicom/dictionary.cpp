#include "dicom/dictionary.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>

namespace dederu::dicom {

void load_dictionary() {
  // The first read lock builds the dictionary; the answer itself is not needed.
  static_cast<void>(dcmDataDict.isDictionaryLoaded());
}

}  // namespace dederu::dicom
