// The frame of every page: navigation, the token question, and the page the
// route names.
import { Component, type ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { setTokenAsker } from "./api";
import { t } from "./i18n";
import { href, useRoute } from "./router";
import { TokenDialog } from "./components/token";
import { ErrorLine } from "./components/common";
import { BuildsPage } from "./pages/builds";
import { BuildPage } from "./pages/build";
import { ReposPage, RepoPage, BranchPage } from "./pages/repos";
import { ApiPage } from "./pages/apiref";

type Ask = { resolve: (token: string | null) => void };

export function App() {
  const route = useRoute();
  const [ask, setAsk] = useState<Ask | null>(null);
  useEffect(() => setTokenAsker(() => new Promise((resolve) => setAsk({ resolve }))), []);

  const answer = (token: string | null) => {
    ask?.resolve(token);
    setAsk(null);
  };
  const tab = route.page === "build" ? "builds" : route.page === "repo" || route.page === "branch" ? "repos" : route.page;

  return (
    <>
      <header class="top">
        <a class="brand" href={href.builds()}>
          vornake
        </a>
        <nav>
          <a href={href.builds()} class={tab === "builds" ? "active" : ""}>
            {t("builds")}
          </a>
          <a href={href.repos()} class={tab === "repos" ? "active" : ""}>
            {t("repos")}
          </a>
          <a href={href.api()} class={tab === "api" ? "active" : ""}>
            {t("apiRef")}
          </a>
        </nav>
      </header>
      <main>
        <Guard key={location.hash}>
        {route.page === "builds" && <BuildsPage />}
        {route.page === "build" && <BuildPage key={route.id} id={route.id} />}
        {route.page === "repos" && <ReposPage />}
        {route.page === "repo" && <RepoPage key={route.repo} repo={route.repo} />}
        {route.page === "branch" && (
          <BranchPage key={`${route.repo}/${route.branch}`} repo={route.repo} branch={route.branch} />
        )}
        {route.page === "api" && <ApiPage />}
        {route.page === "missing" && <p class="notice">{t("notFound")}</p>}
        </Guard>
      </main>
      {ask && <TokenDialog onAnswer={answer} />}
    </>
  );
}

// A page that fails while rendering shows the failure instead of nothing.
class Guard extends Component<{ children: ComponentChildren }, { error: unknown }> {
  state = { error: null as unknown };
  componentDidCatch(error: unknown) {
    this.setState({ error });
  }
  render() {
    if (this.state.error) return <ErrorLine error={this.state.error} />;
    return this.props.children;
  }
}
