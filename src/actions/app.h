// The application router: the console's global middleware chain and routes.
//
// `App` builds a new router each time it is called (the `server` start-up
// calls it once) and returns it as an HTTP handler that keeps the router
// alive. The router's one global middleware is actions::ctx::Console, which
// makes the console context of each request and runs the console's global
// chain, composed once, outermost first:
//
//   actions::ctx::RequestLogger "Started ..." / "Completed ..."
//   actions::ctx::ErrorHandler  every error becomes a JSON or HTML answer
//   MW_ConsoleURL               the configured `url` for the pages' layout
//   MW_SecurityHeaders          frame, sniffing, referrer and cache headers
//   MW_CrossSiteGuard           unsafe requests from other sites refused
//   MW_Transaction(models::DB)  one store transaction per request
//   MW_CurrentUser              the signed-in user (Context::CurrentUser)
//   actions::ctx::ClearContext  drops the request's session registry
//   MW_JobsService              the job queue (Context::Jobs)
//   MW_CloudSignIn              whether cloud sign-in is offered
//
// Routes and group middleware are console handlers, registered through
// ctx::Handle and ctx::Wrap.
//
// Routes are added per group by one function each (see app.cpp); a group's
// middleware reaches the routes registered after it is added. Requests that
// match no route answer the error pages through the error handler.
//
// Thread safety: JobsService is set once by the start-up before App is
// called and only read afterwards; the router App returns may serve any
// number of threads at once.
#pragma once

#include <memory>
#include <string>

#include "actions/ctx/handler.h"
#include "jobs/service.h"
#include "web/router.h"

namespace actions {

// The process-wide job queue; the job-list route takes the value it holds
// when App is called.
extern std::shared_ptr<jobs::Service> JobsService;

web::HttpHandler App();

// Middleware: hands JobsService to the context (Context::Jobs).
ctx::Handler MW_JobsService(ctx::Handler next);

// Middleware: the console's configured address (`url`) as the page data
// "console_url", which the layout hands the browser client: the links it
// hands over (an invitation's) start with it, as the mails' do, whatever
// name the browser reached the console by.
ctx::Middleware MW_ConsoleURL(std::string url);

// Middleware: a request without a Content-Type gets `content_type`, so that
// the error handler answers it in that form.
ctx::Middleware MW_DefaultContentType(std::string content_type);

// GET /api/v1/jobs: the job list as JSON ("application/json"). The data-node
// addresses of the jobs ("source", "dest") go to a signed-in user only;
// anyone else gets the list without them.
ctx::Handler JobsIndex(std::shared_ptr<jobs::Service> jobs);

// GET /api/int/v1/clusters/:cluster_id/jobs: the job list of one cluster,
// the jobs of the cluster the request is served for (the path's, else the
// first registered one) in the job list's form, data-node addresses
// included. Behind the login check and the cluster's access check, so that
// it goes to whoever may see that cluster's screens; the cluster screens
// show it, so that no cluster's screen lists another cluster's copies.
ctx::Handler ClusterJobsIndex(std::shared_ptr<jobs::Service> jobs);

}  // namespace actions
