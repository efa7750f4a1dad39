// The classification of an instance: its state, the remedy and the sentence
// that says why, worked out from the evidence a diagnosis gathered, as
// plain values. Nothing here reads a file, a process or the network: the
// same facts always give the same state, one function a state.
//
// Thread rules: no state; any thread.
#ifndef TAV_INSTANCE_SRC_CLASSIFICATION_HPP
#define TAV_INSTANCE_SRC_CLASSIFICATION_HPP

#include <string>
#include <vector>

#include <boost/optional.hpp>

#include <tav/instance/diagnosis.hpp>

namespace tav {
namespace instance {
namespace detail {

// What the classification rests on besides the diagnosis's own fields.
struct classification_facts {
    // The host ID of the master that answered the ping with the recorded ID
    // (its ID in its own PID namespace when it lives in another); 0 when
    // none did.
    long answering = 0;
    // The master ID of the exact start record that applies, when one does.
    boost::optional<long> start_record_pid;
    // The records are of another machine and no process of the instance
    // lived here when the records were read: they name processes of that
    // machine.
    bool foreign = false;
};

// A state with its sentence and its remedy.
struct classification {
    instance_state state = instance_state::stopped;  // the state
    std::string summary;                             // the state in one sentence
    remedy_action action = remedy_action::none;      // the remedy as a value
    std::string remedy;                              // the remedy in words, empty for none
};

// The live masters of `d` whose verdict is `verdict`, in the evidence's order.
std::vector<const process_evidence*> live_masters(const diagnosis& d, process_verdict verdict);

// The live processes of `d` that are the instance's or in doubt.
std::vector<const process_evidence*> live_of_instance(const diagnosis& d);

// Whether `d` holds records of a run: a record that is there but cannot be
// used counts, as it is left behind all the same.
bool has_records(const diagnosis& d);

// Whether the state of `d` depends on the control endpoint's answer: no
// other operation holds the lock, there are records, and they are not
// `facts.foreign`.
bool asks_control_endpoint(const diagnosis& d, const classification_facts& facts);

// Whether a diagnosis in `state` also asks the server on the HTTP address
// which root it serves (evidence that can only turn running into impostor).
bool asks_http(instance_state state);

// The state of `d` from its evidence and `facts`: the first of busy, the
// states without records, foreign_host, unknown, running (or impostor by
// the HTTP answer), wedged by its own master, wedged by a master in doubt,
// impostor on the control endpoint and crashed that the evidence shows.
classification classify(const diagnosis& d, const classification_facts& facts);

// The states, one function each; each assumes that classify() chose it.
classification classify_busy(const diagnosis& d);
classification classify_without_records(const diagnosis& d);
classification classify_foreign_host();
classification classify_out_of_time();
classification classify_running(const diagnosis& d, const process_evidence& master, const classification_facts& facts);
classification classify_wedged_master(const diagnosis& d, const process_evidence& master, bool recorded);
classification classify_master_in_doubt(const process_evidence& master);
classification classify_impostor_on_endpoint(const diagnosis& d);
classification classify_crashed(const diagnosis& d);

// Writes `c` into `d`.
void apply(diagnosis& d, const classification& c);

}  // namespace detail
}  // namespace instance
}  // namespace tav

#endif
