// Script names are joined to the script directory: only plain file names of
// at most 31 characters are accepted, so no run can reach another file.
#include <gtest/gtest.h>

#include "script_runner.h"
#include "velad_log.h"

TEST(ScriptName, OnlyPlainShortNamesAreQueued)
{
	velad_log_open("velad", false, 4);
	const char *bad[] = {"../../../tmp/evil", "sub/dir", "/abs", "", "a-name-of-thirty-two-characters!"};
	for (const char *name : bad) {
		testing::internal::CaptureStderr();
		EXPECT_EQ(script_run_add("t", 1, name, "{}"), -1) << name;
		EXPECT_NE(testing::internal::GetCapturedStderr().find("invalid script name"), std::string::npos)
			<< name;
		// The child side refuses them too, before touching the file system.
		testing::internal::CaptureStderr();
		script_exec("t", 1, name, "{}");
		EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << name;
	}
	velad_log_close();
}
