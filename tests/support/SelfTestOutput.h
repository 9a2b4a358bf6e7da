#pragma once

#include <string>

namespace quorvel::test {

// What the helper self-test prints first against a correct helper: the requests it must refuse
// whatever volume is given.
inline const std::string selfTestRefusals = "refused\tscan /\n"
                                            "refused\tscan /home\n"
                                            "refused\tscan /media\n"
                                            "refused\tscan /media/../etc\n"
                                            "refused\tscan /media/EJT-not-mounted\n"
                                            "refused\tindexing off /\n"
                                            "refused\tterminate init\n";

} // namespace quorvel::test
