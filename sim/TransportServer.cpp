/*
 * Start brings up the ORB, and for each configured channel a CAN bus, one model and CanDrive per
 * node, and a TransportChannel servant. It then activates itself, binds a name in the naming
 * service and announces itself over Avahi. GetChannels hands out the channel references. Stop
 * tears down in a fixed order: the announcement, then blocked calls, the naming entry, the ORB
 * with its servants, the drives and the buses. The bus objects and models stay allocated until the
 * server is destroyed.
 */
#include "sim/TransportServer.h"

#include <avahi-common/error.h>
#include <omniORB4/Naming.hh>

#include <chrono>
#include <cstdio>

// The hang setting is copied once; every channel gets a pointer to this same flag.
TransportServer::TransportServer(Options options) : options_(std::move(options)) { hang_ = options_.hang; }

TransportServer::~TransportServer() { Stop(); }

namespace {
// The single naming entry that Bind writes and Stop removes.
CosNaming::Name EntryName() {
  CosNaming::Name n;
  n.length(1);
  n[0].id = CORBA::string_dup("VexoTransServer");
  n[0].kind = CORBA::string_dup("POA");
  return n;
}
}  // namespace

bool TransportServer::Start() {
  try {
    // The ORB option list ends with a pair of null pointers.
    const char* opts[][2] = {{"endPoint", options_.endPoint.c_str()}, {nullptr, nullptr}};
    // ORB_init takes a writable argc/argv; only a program name is passed.
    int argc = 1;
    char arg0[] = "vexo-sim";
    char* argv[] = {arg0, nullptr};
    orb_ = CORBA::ORB_init(argc, argv, "", opts);
    CORBA::Object_var obj = orb_->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(obj);
    refs_.length(CORBA::ULong(options_.channels.size()));
    for (size_t i = 0; i < options_.channels.size(); i++) {
      buses_.push_back(std::make_unique<CanBus>());
      CanBus& bus = *buses_.back();
      if (!bus.Start()) return false;
      for (int node : options_.channels[i]) {
        auto m = std::make_unique<sim::DriveModel>();
        // Every model loads the same description; with an empty one, the models keep their
        // defaults.
        if (!options_.description.empty() && !m->LoadDescription(options_.description)) {
          fprintf(stderr, "vexo-sim: cannot read %s\n", options_.description.c_str());
          return false;
        }
        m->SetNodeNumber(node);
        m->SetStreamPeriodMs(options_.streamMs);
        m->SetPoisonReplies(options_.poison);
        // The drive holds references to the bus and the model, so `models_` must keep each model
        // alive as long as `drives_`.
        drives_.push_back(std::make_unique<CanDrive>(bus, *m));
        models_.push_back(std::move(m));
      }
      TransportChannel* ch = new TransportChannel(bus);
      ch->SetHang(&hang_);
      ch->SetLongMessages(options_.longMessages);
      ch->SetBurst(options_.burst);
      ch->SetReplyDelay(options_.replyDelayMs);
      PortableServer::ObjectId_var id = poa->activate_object(ch);
      CORBA::Object_var ref = poa->id_to_reference(id);
      refs_[CORBA::ULong(i)] = VexoTransServer::Channel::_narrow(ref);
      // Drops the reference from `new`; `channels_` keeps only a plain pointer for Stop.
      ch->_remove_ref();  // the POA holds it now
      channels_.push_back(ch);
    }
    // Activating the server itself lets Bind use _this().
    PortableServer::ObjectId_var id = poa->activate_object(this);
    (void)id;
    poa->the_POAManager()->activate();
    // Set before Bind and Announce, so a failure in either still leaves Stop something to tear
    // down.
    started_ = true;
    if (!Bind() || !Announce()) return false;
    printf("remote: transport server \"%s\" with %zu channels\n", options_.name.c_str(), options_.channels.size());
    return true;
  } catch (const CORBA::Exception& e) {
    fprintf(stderr, "vexo-sim: transport server: CORBA exception %s\n", e._name());
    return false;
  }
}

bool TransportServer::Bind() {
  CORBA::Object_var obj = orb_->string_to_object(options_.naming.c_str());
  CosNaming::NamingContext_var root = CosNaming::NamingContext::_narrow(obj);
  if (CORBA::is_nil(root)) return false;
  if (options_.noNaming) {
    // Only removes an existing entry, ignoring NotFound, and `bound_` stays false.
    try {
      root->unbind(EntryName());
    } catch (const CosNaming::NamingContext::NotFound&) {
    }
    return true;
  }
  CORBA::Object_var target;
  // Binds an object that is not this server: the first channel, or the naming context itself when
  // there are no channels.
  if (options_.otherObject && refs_.length() > 0)
    target = CORBA::Object::_duplicate(refs_[0]);
  else if (options_.otherObject)
    target = CORBA::Object::_duplicate(root);
  else
    target = _this();
  // `rebind` replaces any entry an earlier run left.
  root->rebind(EntryName(), target);
  bound_ = !options_.otherObject;
  return true;
}

void TransportServer::AnnounceState(AvahiEntryGroup*, AvahiEntryGroupState state, void* self) {
  TransportServer* t = static_cast<TransportServer*>(self);
  // Established maps to 1 and collision or failure to -1; every other state is 0 and ignored, so
  // Announce waits only for an outcome.
  int s = state == AVAHI_ENTRY_GROUP_ESTABLISHED ? 1
          : state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE ? -1
                                                                                        : 0;
  if (s == 0) return;
  {
    std::lock_guard<std::mutex> g(t->announceMutex_);
    t->announceState_ = s;
  }
  t->announceCv_.notify_all();
}

bool TransportServer::Announce() {
  // Through the daemon's own client interface, kept alive by Avahi's poll
  // thread until Stop.
  announcePoll_ = avahi_threaded_poll_new();
  if (!announcePoll_) return false;
  int error = 0;
  announceClient_ = avahi_client_new(avahi_threaded_poll_get(announcePoll_), AvahiClientFlags(0), nullptr,
                                     nullptr, &error);
  if (!announceClient_) {
    fprintf(stderr, "vexo-sim: cannot announce (%s)\n", avahi_strerror(error));
    return false;
  }
  AvahiEntryGroup* group = avahi_entry_group_new(announceClient_, AnnounceState, this);
  // Published under the given name and the _devazadu._tcp type on port 3000, on every interface
  // and protocol.
  if (!group ||
      avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                    options_.name.c_str(), "_devazadu._tcp", nullptr, nullptr, 3000,
                                    static_cast<const char*>(nullptr)) < 0 ||
      avahi_entry_group_commit(group) < 0 || avahi_threaded_poll_start(announcePoll_) < 0) {
    fprintf(stderr, "vexo-sim: cannot announce (%s)\n", avahi_strerror(avahi_client_errno(announceClient_)));
    return false;
  }
  std::unique_lock<std::mutex> g(announceMutex_);
  // If no outcome arrives within 5 s, `announceState_` is still 0 and the announcement counts as
  // failed.
  announceCv_.wait_for(g, std::chrono::seconds(5), [this] { return announceState_ != 0; });
  if (announceState_ != 1) fprintf(stderr, "vexo-sim: announcement not established\n");
  return announceState_ == 1;
}

VexoTransServer::ChannelList* TransportServer::GetChannels() {
  if (hang_) {
    std::unique_lock<std::mutex> g(hangMutex_);
    // A hung server takes the call and answers only once Stop runs.
    hangCv_.wait(g, [this] { return stopping_; });
  }
  // Returns a copy; the caller owns the new list.
  return new VexoTransServer::ChannelList(refs_);
}

void TransportServer::Stop() {
  // Runs even when started_ is false, because Announce can fail after the poll and client were
  // created.
  if (announcePoll_) {
    // The poll thread ends first; the group goes with its client.
    avahi_threaded_poll_stop(announcePoll_);
    if (announceClient_) avahi_client_free(announceClient_);
    avahi_threaded_poll_free(announcePoll_);
    announceClient_ = nullptr;
    announcePoll_ = nullptr;
  }
  if (!started_) return;
  started_ = false;
  {
    std::lock_guard<std::mutex> g(hangMutex_);
    // Waking hung GetChannels calls, and then the channels' blocked calls, must happen before
    // `orb_->destroy`, which waits for calls under way.
    stopping_ = true;
  }
  hangCv_.notify_all();
  for (TransportChannel* ch : channels_) ch->Stop();
  try {
    // Only an entry that points at this server is removed.
    if (bound_) {
      CORBA::Object_var obj = orb_->string_to_object(options_.naming.c_str());
      CosNaming::NamingContext_var root = CosNaming::NamingContext::_narrow(obj);
      if (!CORBA::is_nil(root)) root->unbind(EntryName());
    }
  } catch (const CORBA::Exception&) {
  }
  try {
    orb_->destroy();  // waits for calls under way; deletes the channel servants
  } catch (const CORBA::Exception&) {
  }
  // The pointers would dangle once the ORB has deleted the servants.
  channels_.clear();
  drives_.clear();
  // Buses stop last, after every drive attached to them is gone.
  for (auto& b : buses_) b->Stop();
}
