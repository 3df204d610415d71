#pragma once
// Whether the tests run as a Windows program under Wine rather than on Windows itself: the few
// places where Wine departs from what Microsoft documents are skipped there, with the reason.

namespace sortwell::testing {

bool running_under_wine();

}  // namespace sortwell::testing
