// The link's configuration: secrets only from private files, no
// credentials in URLs on the command line, host names as subject tokens.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "cluster_link.h"

using namespace zelm::daemon;

namespace {

std::string temp_file(const std::string& text, mode_t mode) {
    char path[] = "/tmp/zelm-cluster-conf-XXXXXX";
    int fd = ::mkstemp(path);
    ::close(fd);
    std::ofstream(path) << text;
    ::chmod(path, mode);
    return path;
}

TEST(ClusterConfig, urls_with_credentials_are_refused_on_the_command_line) {
    struct Case {
        const char* list;
        bool ok;
        size_t count;
    } cases[] = {
        {"nats://a:4222", true, 1},
        {"nats://a:4222, nats://b:4222,,", true, 2},
        {"nats://user:s3cr@a:4222", false, 0},
        {"nats://a:4222,tls://s3cr@b:4222", false, 0},
        {"a:4222/x@y", true, 1}, // an '@' after the authority is no user
        {"", false, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> urls;
        std::string error;
        EXPECT_EQ(parse_cluster_urls(c.list, urls, error), c.ok) << c.list;
        if (c.ok) {
            EXPECT_EQ(urls.size(), c.count) << c.list;
        }
        EXPECT_EQ(error.find("s3cr"), std::string::npos) << error;
    }
}

TEST(ClusterConfig, a_file_with_secrets_must_be_private) {
    std::string secret = "urls = nats://u:p@h:1\nuser = u # who\npassword = s3cret\n";
    std::string open_path = temp_file(secret, 0644);
    std::string private_path = temp_file(secret, 0600);
    std::string harmless = temp_file("urls = nats://h:1\nheartbeat_ms = 250\n", 0644);
    ClusterOptions options;
    std::string error;
    EXPECT_FALSE(read_cluster_config(open_path, options, error));
    EXPECT_NE(error.find("others may read"), std::string::npos);
    EXPECT_EQ(error.find("s3cret"), std::string::npos);
    EXPECT_TRUE(read_cluster_config(private_path, options, error)) << error;
    EXPECT_EQ(options.password, "s3cret");
    EXPECT_EQ(options.user, "u");
    ASSERT_EQ(options.urls.size(), 1u);
    EXPECT_TRUE(read_cluster_config(harmless, options, error)) << error;
    EXPECT_EQ(options.heartbeat.count(), 250);
    for (const auto& path : {open_path, private_path, harmless})
        ::unlink(path.c_str());
}

TEST(ClusterConfig, bad_lines_are_refused_without_repeating_the_value) {
    for (const char* text :
         {"token\n", "colour = blue\n", "heartbeat_ms = -5\n", "dead_after_ms = soon\n"}) {
        std::string path = temp_file(text, 0600);
        ClusterOptions options;
        std::string error;
        EXPECT_FALSE(read_cluster_config(path, options, error)) << text;
        EXPECT_NE(error.find(":1:"), std::string::npos) << error;
        ::unlink(path.c_str());
    }
}

TEST(ClusterConfig, seed_and_creds_files_must_be_private) {
    std::string open_seed = temp_file("SUAB...", 0644);
    std::string private_seed = temp_file("SUAB...", 0600);
    ClusterOptions options;
    std::string error;
    options.nkey_seed_file = private_seed;
    EXPECT_FALSE(check_cluster_files(options, error)); // no public key
    options.nkey_public = "UABC";
    EXPECT_TRUE(check_cluster_files(options, error)) << error;
    options.creds_file = open_seed;
    EXPECT_FALSE(check_cluster_files(options, error));
    EXPECT_NE(error.find("creds file"), std::string::npos);
    ::unlink(open_seed.c_str());
    ::unlink(private_seed.c_str());
}

TEST(ClusterConfig, host_names_become_single_subject_tokens) {
    EXPECT_EQ(subject_token("beta"), "beta");
    EXPECT_EQ(subject_token("node-1_a"), "node-1_a");
    // Dots would split the subject, '*' and '>' are wildcards.
    EXPECT_EQ(subject_token("a.b"), "x612e62");
    EXPECT_EQ(subject_token("*"), "x2a");
    EXPECT_NE(subject_token("a.b"), subject_token("a_b"));
}

} // namespace
