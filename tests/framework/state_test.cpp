/*
 * Tests StateRegistry, which holds at most one value per type. manage stores a value only when its
 * type has none yet and returns whether it did. state returns a reference and dies naming the type
 * when none is stored, while try_state returns null instead. In the death message, the name is
 * kTypePath where the type declares one and its qualified C++ name otherwise.
 */
#include "framework/state.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace state_test {

struct Named {
  // The death test expects this string, not state_test::Named, as the type's name.
  static constexpr std::string_view kTypePath = "corvane_lib::freeze::FreezeState";
  int value = 0;
};

struct Plain {
  std::string text;
};

struct MoveOnly {
  std::unique_ptr<int> value;
};

TEST(StateRegistry, SecondRegistrationKeepsTheFirst) {
  framework::StateRegistry registry;
  EXPECT_TRUE(registry.manage(Plain{"first"}));
  std::string* first_address = &registry.state<Plain>().text;
  EXPECT_FALSE(registry.manage(Plain{"second"}));
  EXPECT_EQ(registry.state<Plain>().text, "first");
  // The same address shows the stored value was neither replaced nor moved by the refused
  // registration.
  EXPECT_EQ(&registry.state<Plain>().text, first_address);
}

TEST(StateRegistry, TypesAreKeptApart) {
  framework::StateRegistry registry;
  registry.manage(Named{7});
  EXPECT_EQ(registry.try_state<Plain>(), nullptr);
  ASSERT_NE(registry.try_state<Named>(), nullptr);
  EXPECT_EQ(registry.try_state<Named>()->value, 7);
  // A move-only value can be handed to manage.
  registry.manage(MoveOnly{std::make_unique<int>(3)});
  EXPECT_EQ(*registry.state<MoveOnly>().value, 3);
}

TEST(StateRegistry, ConcurrentRegistrationStoresOneValue) {
  framework::StateRegistry registry;
  std::vector<std::thread> threads;
  std::atomic<int> stored{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Eight threads race to register the same type; exactly one manage may return true.
      if (registry.manage(Named{i})) ++stored;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored.load(), 1);
}

using StateRegistryDeathTest = ::testing::Test;

TEST(StateRegistryDeathTest, RequiredLookupOfAMissingTypeNamesIt) {
  framework::StateRegistry registry;
  // EXPECT_DEATH takes a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(registry.state<Named>(), "state\\(\\) called before manage\\(\\) for corvane_lib::freeze::FreezeState");
  EXPECT_DEATH(registry.state<Plain>(), "state\\(\\) called before manage\\(\\) for state_test::Plain");
}

}  // namespace state_test
