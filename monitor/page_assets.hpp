// The status page's files, built into the program from page/.
#pragma once

#include <string>

namespace korvane_monitor {

const std::string& page_html();
const std::string& page_js();
const std::string& page_css();

}  // namespace korvane_monitor
