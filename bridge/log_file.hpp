#pragma once

namespace ftbridge {

// Moves standard output onto `path`, created or emptied (as fopen's "w").
// The file is opened first: when that fails, standard output stays where it
// was and false is returned. Whatever was buffered for the old standard
// output goes there before the move. After the move, standard error gets
// one line with the file's absolute path.
bool redirect_stdout_to(const char* path);

}  // namespace ftbridge
