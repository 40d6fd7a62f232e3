#pragma once

namespace dederu::dicom {

// Loads DCMTK's data dictionary now. DCMTK loads it on first use, which puts its
// parsing (about 150 ms) into the first header read of a scan; a caller that loads it
// early, on a thread of its own while the window starts, takes that time off the scan.
// Safe from any thread: DCMTK builds the dictionary once, under its own lock.
void load_dictionary();

}  // namespace dederu::dicom
