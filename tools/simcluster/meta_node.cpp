/*
 * Answers the HTTP requests of one simulated meta node from the shared State. A request enters at
 * serve, which counts it, holds it while the node or its path is hung, gives a configured failure,
 * sends a POST on to the leader and checks the token and permission; route then picks the handler
 * by path. The user, role and command handlers change the meta data through State::Change and turn
 * its error into the reply. mu_ guards the switches and counters, and wake_ is notified when a
 * held request may go on.
 */
#include "simcluster/meta_node.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bcrypt/bcrypt.h"
#include "dravenite/meta/control/json.h"
#include "dravenite/meta/internal/meta.pb.h"
#include "dravenite/meta/permission_json.h"
#include "metamaster/signed_request.h"
#include "simcluster/creation.h"
#include "web/request.h"
#include "web/response.h"

namespace simcluster {

namespace km = kestrodb::services::meta;
namespace dm = dravenite::meta;
using json = nlohmann::json;

namespace {

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void WriteJSON(web::ResponseWriter& w, int status, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

// The replace handler puts a substitute character for invalid UTF-8, where dump would otherwise
// throw; the text may quote bytes from the request, such as an unknown action.
void WriteError(web::ResponseWriter& w, int status, std::string_view text) {
  WriteJSON(w, status, json{{"error", text}}.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The whole string must be one decimal number: "12" gives 12, while "", "12x", "-1" and a value
// above 64 bits give nullopt.
std::optional<std::uint64_t> ParseID(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The "permissions" member of a user or role request; absent or null is
// empty.
base::Result<dm::ScopedPermissions> PermissionsOf(const json& obj) {
  // A value that is not an object also counts as having no permissions, so a body without a "user"
  // or "role" member is not refused at this step.
  if (!obj.is_object() || !obj.contains("permissions")) return dm::ScopedPermissions{};
  return dm::DecodeScopedPermissions(obj.at("permissions"));
}

// Collects the names under both spellings of the key, "Users" first. Duplicates stay, and entries
// that are not strings are skipped without an error.
std::vector<std::string> UsersOf(const json& role) {
  std::vector<std::string> out;
  if (!role.is_object()) return out;
  for (const char* key : {"Users", "users"}) {
    auto it = role.find(key);
    if (it == role.end() || !it->is_array()) continue;
    for (const auto& u : *it) {
      if (u.is_string()) out.push_back(u.get<std::string>());
    }
  }
  return out;
}

// A missing member, one of another type and a non-object all give the empty string, so callers
// cannot tell absent from empty.
std::string StringOf(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Maps each resource to the array of its permission names. Starting from json::object() makes an
// empty set {} and not null.
json PermissionsJSON(const dm::ScopedPermissions& perms) {
  json out = json::object();
  for (const auto& [resource, set] : perms) {
    json names = json::array();
    for (dm::Permission p : set) names.push_back(std::string(dm::String(p)));
    out[resource] = std::move(names);
  }
  return out;
}

}  // namespace

MetaNode::MetaNode(std::shared_ptr<State> state, std::string secret)
    : state_(std::move(state)), secret_(std::move(secret)) {}

MetaNode::~MetaNode() { Stop(); }

base::Error MetaNode::Start(const std::string& address) {
  // The handler captures this, so the listener must be stopped before the node goes away; the
  // destructor does that through Stop.
  return listener_.Start(address, [this](web::Request& r, web::ResponseWriter& w) { serve(r, w); });
}

void MetaNode::Stop() {
  {
    // Setting the flag under mu_ keeps a waiter from missing the notification between testing its
    // condition and going to sleep. The notification must come before listener_.Stop(), which
    // waits for handlers that may be blocked on wake_.
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Held snapshot polls end with the state's own stop; until then, a node
  // stopped alone releases its polls within its hold.
  listener_.Stop();
}

std::string MetaNode::addr() const { return listener_.addr(); }

// An empty URL makes this node answer as the leader. Otherwise it needs its scheme, which
// "/status" cuts off, and no trailing slash, because serve appends the request target directly.
void MetaNode::set_leader(std::string leader_url) {
  std::lock_guard l(mu_);
  leader_ = std::move(leader_url);
}

// Holds requests that reach waitAwake from now on, until Resume or Stop; those already past it
// finish normally.
void MetaNode::Hang() {
  std::lock_guard l(mu_);
  hung_ = true;
}

// Only one path can be held at a time: a second call replaces the first.
void MetaNode::HangPath(std::string path) {
  std::lock_guard l(mu_);
  hung_path_ = std::move(path);
}

// Several paths can fail at once, each with its own status, and only GET requests are affected.
// Status 0 means no failure to serve.
void MetaNode::FailReads(std::string path, int status) {
  std::lock_guard l(mu_);
  failed_reads_[std::move(path)] = status;
}

// Ends the whole-node hang, the path hang and the read failures together; the leader and the hit
// counts stay.
void MetaNode::Resume() {
  {
    std::lock_guard l(mu_);
    hung_ = false;
    hung_path_.clear();
    failed_reads_.clear();
  }
  wake_.notify_all();
}

// Requests are counted on arrival, so those still held, redirected or refused are included. A path
// not yet asked for gives 0.
int MetaNode::hits(const std::string& path) const {
  std::lock_guard l(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

// Blocks the calling handler until neither the node nor this path is hung, or the node stops.
// Returns false once stopping, even if nothing was hung, and the caller must then not go on. An
// empty hung_path_ holds no path.
bool MetaNode::waitAwake(const std::string& path) {
  std::unique_lock l(mu_);
  wake_.wait(l, [&] { return (!hung_ && hung_path_ != path) || stopping_; });
  return !stopping_;
}

void MetaNode::serve(web::Request& r, web::ResponseWriter& w) {
  std::string leader;
  int failure = 0;
  {
    // The leader and the failure are copied here, before the wait, so a held request answers by
    // the settings at its arrival even if Resume has cleared them since. The lock must end with
    // this block: waitAwake takes mu_ itself, and std::mutex is not recursive.
    std::lock_guard l(mu_);
    ++hits_[r.path];
    leader = leader_;
    if (auto it = failed_reads_.find(r.path); it != failed_reads_.end() && r.method == "GET") failure = it->second;
  }
  if (!waitAwake(r.path)) {
    w.WriteHeader(503);
    return;
  }
  if (failure != 0) return WriteError(w, failure, "the node failed to read its own data");
  // Changes go to the leader.
  if (r.method == "POST" && !leader.empty()) {
    // Status 307 makes the client repeat the same method and body, and r.target keeps the query
    // string. As this comes before the token check, the leader checks the token of a redirected
    // change.
    w.Header().Set("Location", leader + r.target);
    w.WriteHeader(307);
    return;
  }
  if (auto auth = r.header.Get("Authorization"); !auth.empty()) {
    if (!auth.starts_with("Bearer ")) return WriteError(w, 401, "unable to parse authentication credentials");
    auto claims = metamaster::VerifyToken(auth.substr(7), secret_, NowSeconds());
    if (!claims) return WriteError(w, 401, claims.error().Text());
    // One snapshot serves both the user lookup and the permission checks, so a change made in
    // between cannot make them disagree.
    const Data snap = state_->Snapshot();
    if (snap.User(claims->username) == nullptr) return WriteError(w, 401, "user not found");
    if (state_->check_permissions()) {
      // A request for which needed names nothing goes on with just the user lookup done.
      if (auto need = needed(r)) {
        auto perm = dm::ParsePermission(need->first);
        dm::ScopedPermissions want;
        if (perm) want.Add(need->second, {*perm});
        // An empty permission name is how needed marks a password change, so the ordinary check is
        // skipped and the rule below applies.
        const bool own_password = need->first.empty();
        if (!own_password && !snap.Authorized(claims->username, want)) {
          return WriteError(w, 403, fmt::format("user {} lacks the permission {}{}", claims->username, need->first,
                                                need->second.empty() ? "" : " on " + need->second));
        }
        if (own_password) {
          // Only the user itself may change its password without the
          // permission.
          json body = json::parse(r.body, nullptr, false);
          // A malformed body parses to a discarded value, which is not an object, so the name is
          // empty and the caller then needs CreateUserAndRole. For a token of "ann", a body naming
          // "ann" passes at once, while one naming "bob" needs the permission.
          const std::string name = body.is_object() && body.contains("user") ? StringOf(body.at("user"), "name") : "";
          dm::ScopedPermissions manage;
          manage.Add("", {dm::Permission::CreateUserAndRole});
          if (name != claims->username && !snap.Authorized(claims->username, manage))
            return WriteError(w, 403, fmt::format("user {} lacks the permission CreateUserAndRole", claims->username));
        }
      }
    }
  }
  route(r, w);
}

// Gives the permission a request needs and the resource it applies to, with an empty resource
// where no database is named. Creating database "db0" gives {"CreateDatabase", "db0"}; nullopt
// means there is nothing to check, as for every request other than POST.
std::optional<std::pair<std::string, std::string>> MetaNode::needed(web::Request& r) const {
  if (r.method != "POST") return std::nullopt;
  const std::string& p = r.path;
  if (p == "/user") {
    json body = json::parse(r.body, nullptr, false);
    // A password change is checked against the user it names (an empty
    // permission says so).
    if (body.is_object() && StringOf(body, "action") == "change-password") return std::make_pair(std::string(), std::string());
    return std::make_pair(std::string("CreateUserAndRole"), std::string());
  }
  if (p == "/role") return std::make_pair(std::string("CreateUserAndRole"), std::string());
  if (p == "/copy-shard") return std::make_pair(std::string("CopyShard"), std::string());
  if (p == "/remove-shard" || p == "/kill-copy-shard") return std::make_pair(std::string("ManageShard"), std::string());
  if (p == "/execute") {
    dinternal::Command cmd;
    // Partial parsing is enough to see which command it is. A body that cannot be parsed needs no
    // permission here because execute answers it with a decoding error and changes nothing.
    if (!cmd.ParsePartialFromString(r.body)) return std::nullopt;
    if (cmd.HasExtension(dinternal::CreateDatabaseCommand::command))
      return std::make_pair(std::string("CreateDatabase"), cmd.GetExtension(dinternal::CreateDatabaseCommand::command).name());
    if (cmd.HasExtension(dinternal::DropDatabaseCommand::command))
      return std::make_pair(std::string("DropDatabase"), cmd.GetExtension(dinternal::DropDatabaseCommand::command).name());
    // Creating a retention policy is checked as CreateDatabase on the database it belongs to.
    if (cmd.HasExtension(dinternal::CreateRetentionPolicyCommand::command))
      return std::make_pair(std::string("CreateDatabase"),
                            cmd.GetExtension(dinternal::CreateRetentionPolicyCommand::command).database());
  }
  // Other command types end here too; execute refuses them as not supported.
  return std::nullopt;
}

// Where the method is part of the condition, another method falls through to the 404 at the end.
// "/user" and "/role" check it themselves and answer 405, and "/ping", "/lease" and "/status"
// answer any method.
void MetaNode::route(web::Request& r, web::ResponseWriter& w) {
  namespace control = dm::control;
  const std::string& p = r.path;
  if (p == "/" && r.method == "GET") return snapshot(r, w);
  if (p == "/execute" && r.method == "POST") return execute(r, w);
  if (p == "/user") return user(r, w);
  if (p == "/role") return role(r, w);
  if (p == "/authorized" && r.method == "GET") return authorized(r, w);
  if (p == "/ping") return WriteJSON(w, 200, json{{"addr", addr()}}.dump());
  // Nothing is stored: each request with a name is answered with a lease for the node that asks,
  // ending 60 seconds from now.
  if (p == "/lease") {
    auto q = r.Query();
    const std::string name = q ? std::string(q->Get("name")) : std::string();
    if (name.empty()) return WriteError(w, 400, "lease name is empty");
    // "nodeid" is taken first and "node_id" when that is empty. An ID that is missing or not a
    // number is answered as owner 0.
    auto owner = q ? ParseID(q->Get("nodeid").empty() ? q->Get("node_id") : q->Get("nodeid")) : std::nullopt;
    km::Time exp = km::Time::FromUnixNano((NowSeconds() + 60) * 1'000'000'000LL);
    return WriteJSON(w, 200,
                     json{{"name", name}, {"expiration", exp.Format()}, {"owner", owner.value_or(0)}}.dump());
  }
  if (p == "/status") {
    std::vector<std::string> peers;
    const Data snap = state_->Snapshot();
    for (const auto& n : snap.MetaNodes) peers.push_back(n.Host);
    std::string leader;
    {
      std::lock_guard l(mu_);
      leader = leader_;
    }
    return WriteJSON(w, 200,
                     json{{"nodeType", "meta"},
                          {"leader", leader.empty() ? addr() : leader.substr(leader.find("://") + 3)},
                          {"httpAddr", addr()},
                          {"raftAddr", addr()},
                          {"peers", peers}}
                         .dump());
  }
  if (p == "/show-cluster" && r.method == "GET") return WriteJSON(w, 200, control::EncodeCluster(state_->ShowCluster()));
  if (p == "/show-shards" && r.method == "GET") return WriteJSON(w, 200, control::EncodeShards(state_->ShowShards()));
  if (p == "/copy-shard-status" && r.method == "GET") {
    auto copies = state_->CopyStatus();
    // No copies is answered by status 204 without a body, not by an empty list.
    if (copies.empty()) {
      w.WriteHeader(204);
      return;
    }
    return WriteJSON(w, 200, control::EncodeCopyShardStatuses(copies));
  }
  if ((p == "/copy-shard" || p == "/kill-copy-shard" || p == "/remove-shard") && r.method == "POST")
    return copyShard(r, w, p);
  WriteError(w, 404, "not found");
}

// Clients pass the index they already hold, and WaitSnapshot gets it together with the hold time.
// A missing index counts as 0, while one that is not a number is refused.
void MetaNode::snapshot(web::Request& r, web::ResponseWriter& w) {
  std::uint64_t index = 0;
  if (auto q = r.Query(); q && q->Has("index")) {
    auto v = ParseID(q->Get("index"));
    if (!v) return WriteError(w, 400, "bad index");
    index = *v;
  }
  // Index 0 marks a client's first request, and later polls skip this delay. The wait tests only
  // stopping_, so the notification from Resume does not shorten it but Stop ends it. The lock is
  // released before WaitSnapshot, so a held poll does not block the other users of mu_.
  if (const long long delay = first_delay_ms_.load(); index == 0 && delay > 0) {
    std::unique_lock l(mu_);
    wake_.wait_for(l, std::chrono::milliseconds(delay), [this] { return stopping_; });
    if (stopping_) return WriteError(w, 503, "stopping");
  }
  auto bytes = state_->WaitSnapshot(index, std::chrono::milliseconds(hold_ms_.load()));
  if (!bytes) return WriteError(w, 500, bytes.error().Text());
  w.Header().Set("Content-Type", "application/octet-stream");
  w.WriteHeader(200);
  w.Write(*bytes);
}

// A command's failure is reported inside the response message, with ok false and the error text;
// the HTTP status is 200 either way. On success the message carries the index that Change
// returned.
void MetaNode::execute(web::Request& r, web::ResponseWriter& w) {
  dinternal::Command cmd;
  dinternal::Response resp;
  resp.set_ok(false);
  // Partial parsing accepts a message whose required fields are missing, so IsInitialized has to
  // refuse those separately.
  if (!cmd.ParsePartialFromString(r.body) || !cmd.IsInitialized()) {
    resp.set_error("unable to decode command");
  } else {
    auto done = state_->Change([&](Data& d) -> base::Error {
      if (cmd.HasExtension(dinternal::CreateDatabaseCommand::command)) {
        const auto& c = cmd.GetExtension(dinternal::CreateDatabaseCommand::command);
        // A command without a policy leaves the choice to CreateDatabase. A policy that is sent
        // comes as encoded bytes and is decoded before anything in d is touched, so bad bytes
        // create no database.
        if (!c.has_retentionpolicy()) return d.CreateDatabase(c.name());
        km::RetentionPolicyInfo rp;
        if (base::Error err = rp.UnmarshalBinary(c.retentionpolicy())) return err;
        return CreateDatabaseWithPolicy(d, c.name(), std::move(rp));
      }
      if (cmd.HasExtension(dinternal::DropDatabaseCommand::command))
        return d.DropDatabase(cmd.GetExtension(dinternal::DropDatabaseCommand::command).name());
      if (cmd.HasExtension(dinternal::CreateRetentionPolicyCommand::command)) {
        const auto& c = cmd.GetExtension(dinternal::CreateRetentionPolicyCommand::command);
        km::RetentionPolicyInfo rp;
        if (base::Error err = rp.UnmarshalBinary(c.retentionpolicy())) return err;
        return d.CreateRetentionPolicy(c.database(), &rp);
      }
      // Returning an error from the callback is also how an unknown command type reaches the
      // client, through the same path as a refused change.
      return base::Error::New(fmt::format("command type {} is not supported here", static_cast<int>(cmd.type())));
    });
    if (done) {
      resp.set_ok(true);
      resp.set_index(*done);
    } else {
      resp.set_error(done.error().Text());
    }
  }
  w.Header().Set("Content-Type", "application/octet-stream");
  w.WriteHeader(200);
  w.Write(resp.SerializePartialAsString());
}

// GET lists the users, or the one named in the query; POST applies the action in the body to the
// user it describes.
void MetaNode::user(web::Request& r, web::ResponseWriter& w) {
  if (r.method == "GET") {
    auto q = r.Query();
    const std::string name = q ? std::string(q->Get("name")) : std::string();
    json users = json::array();
    const Data snap = state_->Snapshot();
    for (const auto& u : snap.Users) {
      if (!name.empty() && u.Name != name) continue;
      json one{{"name", u.Name}};
      if (!u.Permissions.empty()) one["permissions"] = PermissionsJSON(u.Permissions);
      users.push_back(std::move(one));
    }
    // Only a name that was asked for and not found is a 404; without a name, an empty list is a
    // normal answer.
    if (!name.empty() && users.empty()) return WriteError(w, 404, "user not found");
    return WriteJSON(w, 200, json{{"users", users}}.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  if (r.method != "POST") return WriteError(w, 405, "method not allowed");
  json body = json::parse(r.body, nullptr, false);
  if (!body.is_object()) return WriteError(w, 400, "request body is not a JSON object");
  const std::string action = StringOf(body, "action");
  // Without a "user" member u is null, which the helpers read as an empty name, no hash and no
  // permissions.
  const json u = body.contains("user") ? body.at("user") : json();
  const std::string name = StringOf(u, "name");
  auto perms = PermissionsOf(u);
  if (!perms) return WriteError(w, 400, perms.error().Text());
  // Noted before the change is tried, so attempts that then fail are noted as well.
  if (action == "change-password") state_->NotePasswordChange(name);
  std::string hash = StringOf(u, "hash");
  // A hash sent by the client wins over a password. Hashing happens before Change because bcrypt
  // is slow by design and that time should not be spent inside the change.
  if (const std::string password = StringOf(u, "password"); !password.empty() && hash.empty()) {
    auto h = bcrypt::Hash(password);
    if (!h) return WriteError(w, 400, h.error().Text());
    hash = *h;
  }
  auto done = state_->Change([&](Data& d) -> base::Error {
    if (action == "create") return d.CreateUser(name, hash, *perms);
    if (action == "change-password") return d.SetUserPassword(name, hash);
    if (action == "delete") {
      // Looked up first because the DropUser call yields no error to pass on here.
      if (d.User(name) == nullptr) return base::Error::New("user not found");
      d.DropUser(name);
      return {};
    }
    if (action == "add-permissions") return d.AddUserPermissions(name, *perms);
    if (action == "remove-permissions") return d.RemoveUserPermissions(name, *perms);
    return base::Error::New(fmt::format("unknown action \"{}\"", action));
  });
  // Any error from the callback, an unknown action included, is answered with 500 and its text.
  if (!done) return WriteError(w, 500, done.error().Text());
  w.WriteHeader(200);
}

// Works like user, but GET lists all roles without reading a name from the query, and the actions
// can also add and remove members.
void MetaNode::role(web::Request& r, web::ResponseWriter& w) {
  if (r.method == "GET") {
    json roles = json::array();
    const Data snap = state_->Snapshot();
    for (const auto& role : snap.Roles) {
      json one{{"name", role.Name}};
      if (!role.Users.empty()) one["users"] = role.Users;
      if (!role.Permissions.empty()) one["permissions"] = PermissionsJSON(role.Permissions);
      roles.push_back(std::move(one));
    }
    return WriteJSON(w, 200, json{{"roles", roles}}.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  if (r.method != "POST") return WriteError(w, 405, "method not allowed");
  json body = json::parse(r.body, nullptr, false);
  if (!body.is_object()) return WriteError(w, 400, "request body is not a JSON object");
  const std::string action = StringOf(body, "action");
  const json ro = body.contains("role") ? body.at("role") : json();
  const std::string name = StringOf(ro, "name");
  auto perms = PermissionsOf(ro);
  if (!perms) return WriteError(w, 400, perms.error().Text());
  const std::vector<std::string> users = UsersOf(ro);
  // Creating a role with permissions and users takes several steps on the same Data within one
  // Change; the first error ends them and becomes the reply. Empty permissions or users skip their
  // step.
  auto done = state_->Change([&](Data& d) -> base::Error {
    if (action == "create") {
      if (d.Role(name) != nullptr) return base::Error::New("role already exists");
      if (base::Error err = d.CreateRole(name)) return err;
      if (!perms->empty()) {
        if (base::Error err = d.AddRolePermissions(name, *perms)) return err;
      }
      return users.empty() ? base::Error() : d.AddRoleUsers(name, users);
    }
    if (action == "delete") {
      if (d.Role(name) == nullptr) return base::Error::New("role not found");
      d.DropRole(name);
      return {};
    }
    if (action == "add-users") return d.AddRoleUsers(name, users);
    if (action == "remove-users") return d.RemoveRoleUsers(name, users);
    if (action == "add-permissions") return d.AddRolePermissions(name, *perms);
    if (action == "remove-permissions") return d.RemoveRolePermissions(name, *perms);
    return base::Error::New(fmt::format("unknown action \"{}\"", action));
  });
  if (!done) return WriteError(w, 500, done.error().Text());
  w.WriteHeader(200);
}

// Answers whether a user holds a permission on a resource: 200 with an empty object for yes, 403
// for no. A permission name that does not parse is a 400 before the user is looked at.
void MetaNode::authorized(web::Request& r, web::ResponseWriter& w) {
  auto q = r.Query();
  if (!q) return WriteError(w, 400, q.error().Text());
  auto perm = dm::ParsePermission(q->Get("permission"));
  if (!perm) return WriteError(w, 400, perm.error().Text());
  dm::ScopedPermissions want;
  want.Add(q->Get("resource"), {*perm});
  if (state_->Snapshot().Authorized(q->Get("name"), want)) return WriteJSON(w, 200, "{}");
  WriteError(w, 403, "not authorized");
}

// route passes only the three shard paths, so the last branch is "/remove-shard", which uses no
// "dest". Whatever State refuses becomes a 400 with its text, and success is a 204 without a body.
void MetaNode::copyShard(web::Request& r, web::ResponseWriter& w, const std::string& path) {
  auto shard = ParseID(r.FormValue("shard"));
  if (!shard) return WriteError(w, 400, "bad shard ID");
  const std::string src = r.FormValue("src");
  base::Error err;
  if (path == "/copy-shard") {
    err = state_->CopyShard(src, r.FormValue("dest"), *shard);
  } else if (path == "/kill-copy-shard") {
    err = state_->KillCopy(src, r.FormValue("dest"), *shard);
  } else {
    err = state_->RemoveShard(src, *shard);
  }
  if (err) return WriteError(w, 400, err.Text());
  w.WriteHeader(204);
}

}  // namespace simcluster
