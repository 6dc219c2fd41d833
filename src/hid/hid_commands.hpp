#pragma once
// The four device commands: list_devices, connect_hid, disconnect_hid (asynchronous, awaiting
// the actor's answer) and send_cmd (synchronous, queue only).
namespace veltra {

class CommandRouter;

void register_hid_commands(CommandRouter& router);

}  // namespace veltra
