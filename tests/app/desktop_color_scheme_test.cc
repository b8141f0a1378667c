/*
 * Checks how DesktopColorScheme turns the portal's colour preference into a dark or light answer.
 * The initial value comes from the fake portal's map and later ones from announced signals, while
 * the test compares the reported sequence with what prefersDark returns.
 */
#include "platform/gui/desktop_color_scheme.h"

#include <gtest/gtest.h>

#include <vector>

#include "app_test_support.h"
#include "fake_settings_portal.h"

namespace velmoran {
namespace {

using app_test_support::runEventsUntil;

const QString kNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

class DesktopColorSchemeTest : public fake_settings_portal::PortalBusTest {};

TEST_F(DesktopColorSchemeTest, ReadsThePreferenceAndFollowsItsChanges) {
  portal.values[{kNamespace, kKey}] = QVariant::fromValue(1u);
  std::vector<bool> seen;
  DesktopColorScheme scheme(connect("reader"), [&](bool dark) { seen.push_back(dark); }, nullptr);
  // No events have run since construction, so the reply to the read cannot have been delivered
  // yet.
  EXPECT_FALSE(scheme.prefersDark()) << "light until the portal answers";
  ASSERT_TRUE(runEventsUntil([&] { return !seen.empty(); }));
  EXPECT_TRUE(scheme.prefersDark());

  // Light, no preference, a value the portal does not define, the wrong
  // type, and dark again; another key in between changes nothing.
  announce(kNamespace, kKey, QVariant::fromValue(2u));
  announce(kNamespace, QStringLiteral("accent-color"), QVariant::fromValue(1u));
  announce(kNamespace, kKey, QVariant::fromValue(1u));
  announce(kNamespace, kKey, QVariant::fromValue(0u));
  announce(kNamespace, kKey, QVariant::fromValue(1u));
  announce(kNamespace, kKey, QVariant::fromValue(7u));
  // A 1 stands between the other values, so each false follows a true and cannot be mistaken for
  // an ignored signal.
  announce(kNamespace, kKey, QVariant::fromValue(1u));
  announce(kNamespace, kKey, QStringLiteral("1"));
  // One report comes from the first read and seven from the colour-scheme signals; the
  // accent-color signal adds none.
  ASSERT_TRUE(runEventsUntil([&] { return seen.size() == 8; }));
  EXPECT_EQ(seen, (std::vector<bool>{true, false, true, false, true, false, true, false}));
  EXPECT_FALSE(scheme.prefersDark());
}

TEST_F(DesktopColorSchemeTest, WithoutTheKeyItStaysLightUntilAChangeIsAnnounced) {
  // The animation switch is known, the colour scheme is not.
  portal.values[{QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations")}] = true;
  std::vector<bool> seen;
  DesktopColorScheme scheme(connect("reader"), [&](bool dark) { seen.push_back(dark); }, nullptr);
  // Waits until the not-found answer has been handled, so the empty list is a result and not just
  // an early look.
  awaitEarlierReads(connect("reader"));
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(scheme.prefersDark());

  announce(kNamespace, kKey, QVariant::fromValue(1u));
  ASSERT_TRUE(runEventsUntil([&] { return !seen.empty(); }));
  EXPECT_TRUE(scheme.prefersDark());
}

}  // namespace
}  // namespace velmoran
