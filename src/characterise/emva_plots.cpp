#include "emva_report.h"

namespace emva {

bool write_plots(const std::filesystem::path&, const Figures&, std::vector<std::string>&,
                 std::string& error) {
    error = "this build has no plotting library";
    return false;
}

}  // namespace emva
