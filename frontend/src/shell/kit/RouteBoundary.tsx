import { Component, type ErrorInfo, type ReactNode } from "react";

interface Props {
  route: string;
  onLeave(): void;
  // Called before "Try again" renders the route again (e.g. to forget a failed module load).
  onRetry?(): void;
  // A failure is tried again, as by "Try again", whenever this changes (the app back after it was away).
  retryKey?: number;
  children?: ReactNode;
}

interface State {
  failure: Error | null;
}

// Contains a failing view so the rest of the shell keeps working.
export class RouteBoundary extends Component<Props, State> {
  state: State = { failure: null };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { failure: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidUpdate(previous: Props) {
    if (previous.route !== this.props.route && this.state.failure) this.setState({ failure: null });
    else if (previous.retryKey !== this.props.retryKey && this.state.failure) {
      this.props.onRetry?.();
      this.setState({ failure: null });
    }
  }

  componentDidCatch(error: unknown, _info: ErrorInfo) {
    console.error(`Route ${this.props.route} failed`, error);
  }

  render() {
    const { failure } = this.state;
    if (!failure) return this.props.children;
    return (
      <section className="panel route-failure" role="alert">
        <h2>{this.props.route} could not open</h2>
        <p>ORVEL contained the failure here. {failure.message}</p>
        <div className="route-failure-actions">
          <button type="button" className="primary-button" onClick={() => {
              this.props.onRetry?.();
              this.setState({ failure: null });
            }}>
            Try again
          </button>
          <button type="button" className="ghost-button" onClick={this.props.onLeave}>
            Return to Overview
          </button>
        </div>
      </section>
    );
  }
}
