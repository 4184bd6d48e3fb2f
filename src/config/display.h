#pragma once

namespace pellaquin {

// --passphrase: the configuration display shows pass phrases as written,
// which only root may see. Set once at start-up.
extern bool showPassphrase;

// The --showcfg mode: reads configFile again into the display records (which
// hold no loaded texts) and prints it as indented JSON, coloured unless
// monoOutput, with pass phrases masked unless showPassphrase. Ends the
// process with status 3 when the file no longer reads, or when pass phrases
// are to be shown to a user other than root.
void showConfig();

}  // namespace pellaquin
