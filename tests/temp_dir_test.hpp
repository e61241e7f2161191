#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

// A fixture that gives each test a fresh temporary directory, `root`, removed with all it holds
// afterwards.
class temp_dir_test : public testing::Test {
protected:
    void SetUp() override {
        std::string dir = (std::filesystem::temp_directory_path() / "quillmark-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        root = dir;
    }
    void TearDown() override {
        if (root.empty()) return;
        // A test may have taken the owner's rights to the directory away.
        std::error_code ignored;
        std::filesystem::permissions(root, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::filesystem::remove_all(root);
    }

    std::filesystem::path root;
};
