#pragma once

#include "quarfile/quarfile.hpp"
#include "scanner/product_dirs.hpp"
#include "scanner/report.hpp"

#include <functional>
#include <ostream>
#include <string>

namespace scanner {

// Moves every file of the finished scan `report` into `quarantine_dir`, printing one line per
// record to `out`, and rewrites the scan's infected-file list with three fields per record: the
// path, the detection name and the quarantine path (or the text of the failure). A scan that is
// still running, already quarantined or without infected files is refused with one line and
// left unchanged. Once the list is rewritten, the report is marked quarantined and saved.
// A file inside one of the program's own directories (`kept`: a quarantine above all) is never
// moved again; its record says so. The error says that the scan was refused (still running or
// already quarantined; one without infected files is no error) or that files were not moved.
lib::Status QuarantineInfectedFiles(ScanReport& report, const std::string& quarantine_dir,
                                    std::ostream& out, const ProductDirectories* kept = nullptr);

// Restores every file of the quarantined scan `report` from the quarantine paths of its list,
// printing one line per record to `out`; a record that cannot be restored is reported and the
// others go on. A scan that was not quarantined is refused with one line. The error says that it
// was refused or that files were not restored. `restored`, when given, is called with the record of
// each file put back.
lib::Status RestoreScan(const ScanReport& report, std::ostream& out,
                        const std::function<void(const quarfile::Info&)>& restored = {});

}  // namespace scanner
