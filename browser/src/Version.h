#pragma once

// The program version shown in the title and used in the backup folder name.
constexpr char ProgramVersion[] = "3.2.4.3";
