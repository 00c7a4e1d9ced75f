#include "sim/TransportServer.h"

#include <arpa/inet.h>
#include <omniORB4/Naming.hh>
#include <poll.h>

#include <chrono>
#include <cstdio>

TransportServer::TransportServer(Options options) : options_(std::move(options)) { hang_ = options_.hang; }

TransportServer::~TransportServer() { Stop(); }

namespace {
CosNaming::Name EntryName() {
  CosNaming::Name n;
  n.length(1);
  n[0].id = CORBA::string_dup("VexoTransServer");
  n[0].kind = CORBA::string_dup("POA");
  return n;
}

void DNSSD_API Registered(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char*, const char*,
                          const char*, void* context) {
  *static_cast<int*>(context) = error == kDNSServiceErr_NoError ? 1 : -1;
}
}  // namespace

bool TransportServer::Start() {
  try {
    const char* opts[][2] = {{"endPoint", options_.endPoint.c_str()}, {nullptr, nullptr}};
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
        if (!options_.description.empty() && !m->LoadDescription(options_.description)) {
          fprintf(stderr, "vexo-sim: cannot read %s\n", options_.description.c_str());
          return false;
        }
        m->SetNodeNumber(node);
        m->SetStreamPeriodMs(options_.streamMs);
        m->SetPoisonReplies(options_.poison);
        drives_.push_back(std::make_unique<CanDrive>(bus, *m));
        models_.push_back(std::move(m));
      }
      TransportChannel* ch = new TransportChannel(bus);
      ch->SetHang(&hang_);
      ch->SetLongMessages(options_.longMessages);
      ch->SetBurst(options_.burst);
      PortableServer::ObjectId_var id = poa->activate_object(ch);
      CORBA::Object_var ref = poa->id_to_reference(id);
      refs_[CORBA::ULong(i)] = VexoTransServer::Channel::_narrow(ref);
      ch->_remove_ref();  // the POA holds it now
      channels_.push_back(ch);
    }
    PortableServer::ObjectId_var id = poa->activate_object(this);
    (void)id;
    poa->the_POAManager()->activate();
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
    try {
      root->unbind(EntryName());
    } catch (const CosNaming::NamingContext::NotFound&) {
    }
    return true;
  }
  CORBA::Object_var target;
  if (options_.otherObject && refs_.length() > 0)
    target = CORBA::Object::_duplicate(refs_[0]);
  else if (options_.otherObject)
    target = CORBA::Object::_duplicate(root);
  else
    target = _this();
  root->rebind(EntryName(), target);
  bound_ = !options_.otherObject;
  return true;
}

bool TransportServer::Announce() {
  int state = 0;
  DNSServiceErrorType err = DNSServiceRegister(&announcement_, 0, 0, options_.name.c_str(), "_devazadu._tcp",
                                               nullptr, nullptr, htons(3000), 0, nullptr, Registered, &state);
  if (err != kDNSServiceErr_NoError) {
    announcement_ = nullptr;
    fprintf(stderr, "vexo-sim: cannot announce (%d)\n", int(err));
    return false;
  }
  const int fd = DNSServiceRefSockFD(announcement_);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (state == 0 && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0 && DNSServiceProcessResult(announcement_) != kDNSServiceErr_NoError) break;
  }
  if (state != 1) fprintf(stderr, "vexo-sim: announcement not established\n");
  return state == 1;
}

VexoTransServer::ChannelList* TransportServer::GetChannels() {
  if (hang_) {
    std::unique_lock<std::mutex> g(hangMutex_);
    hangCv_.wait(g, [this] { return stopping_; });
  }
  return new VexoTransServer::ChannelList(refs_);
}

void TransportServer::Stop() {
  if (announcement_) {
    DNSServiceRefDeallocate(announcement_);
    announcement_ = nullptr;
  }
  if (!started_) return;
  started_ = false;
  {
    std::lock_guard<std::mutex> g(hangMutex_);
    stopping_ = true;
  }
  hangCv_.notify_all();
  for (TransportChannel* ch : channels_) ch->Stop();
  try {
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
  channels_.clear();
  drives_.clear();
  for (auto& b : buses_) b->Stop();
}
