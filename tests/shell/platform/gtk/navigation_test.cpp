// Which navigations the window allows: the app's own origin only; web, mail and phone links the
// user clicked go to the system's handler.
#include <gtest/gtest.h>

#include "shell/platform/gtk/navigation.hpp"

namespace veltra::gtk {
namespace {

TEST(Origin, IsSchemeHostAndNonDefaultPortInLowerCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"veltra://app/index.html", "veltra://app"},
      {"VELTRA://APP/x?y#z", "veltra://app"},
      {"http://localhost:1420/", "http://localhost:1420"},
      {"http://localhost:80/a", "http://localhost"},
      {"https://example.org:443/", "https://example.org"},
      {"https://example.org:8443/", "https://example.org:8443"},
      {"http://user:pw@localhost:1420/", "http://localhost:1420"},
      {"about:blank", ""},
      {"data:text/html,<p>x</p>", ""},
      {"file:///etc/passwd", ""},
      {"not a url", ""},
  };
  for (const auto& [url, origin] : cases)
    EXPECT_EQ(origin_of(url), origin) << url;
}

TEST(Navigation, OnlyTheAppOriginLoadsAndClickedWebLinksGoOutside) {
  using enum NavigationVerdict;
  struct Case {
    std::string app;
    std::string url;
    bool gesture;
    NavigationVerdict verdict;
  };
  const Case cases[] = {
      {"veltra://app", "veltra://app/index.html", false, Allow},
      {"veltra://app", "veltra://app/settings/", true, Allow},
      {"veltra://app", "about:blank", false, Allow},
      {"veltra://app", "about:srcdoc", false, Allow},
      {"veltra://app", "blob:veltra://app/5f0c", false, Allow},
      {"veltra://app", "blob:https://evil.example/5f0c", false, Refuse},
      // A foreign frame or a script-driven redirect never loads.
      {"veltra://app", "https://evil.example/", false, Refuse},
      {"veltra://app", "http://127.0.0.1:1/", false, Refuse},
      {"veltra://app", "veltra://other/index.html", false, Refuse},
      {"veltra://app", "data:text/html,<script>1</script>", true, Refuse},
      {"veltra://app", "file:///etc/passwd", true, Refuse},
      {"veltra://app", "javascript:alert(1)", true, Refuse},
      // A link the user clicked opens in the system's browser, mail or phone program.
      {"veltra://app", "https://example.org/docs", true, OpenExternally},
      {"veltra://app", "http://example.org/", true, OpenExternally},
      {"veltra://app", "mailto:support@example.org", true, OpenExternally},
      {"veltra://app", "tel:+4930123", true, OpenExternally},
      // Development mode trusts the development server's origin instead.
      {"http://localhost:1420", "http://localhost:1420/src/main.ts", false, Allow},
      {"http://localhost:1420", "http://localhost:1421/", false, Refuse},
      {"http://localhost:1420", "veltra://app/index.html", false, Refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_navigation(c.app, {c.url, c.gesture}), c.verdict) << c.app << " → " << c.url;
  }
}

}  // namespace
}  // namespace veltra::gtk
